#include "config/settings_file.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "json/writer.h"
#include "secret/secret.h"
#include "util/console.h"
#include "util/safe_file.h"
#include "util/text.h"

namespace zirv {
namespace fs = std::filesystem;
namespace {

// A settings file holds a few kilobytes; even thousands of replacement rules stay far below this.
// A larger file is not read at all (a sparse file of gigabytes would otherwise hold the start-up
// for minutes and its memory for good).
constexpr std::size_t kSettingsFileLimit = 16u << 20;

struct FileText {
    std::optional<std::string> text;  // none: unreadable, or too large (then `too_large`)
    bool too_large = false;
};

// Whole file, or nothing on any failure. Only a regular file is read, and never with a wait: a
// FIFO, a device or a folder in its place is a file that cannot be read: the defaults, nothing on
// the console.
FileText read_file(const fs::path& path) {
    std::string text;
    const int e = read_regular_file(path, text, kSettingsFileLimit);
    if (e == EFBIG) return {std::nullopt, true};
    if (e != 0) return {};
    return {std::move(text), false};
}

// The stored API key of the settings file this process loaded, kept between its load and its
// saves (saves run under the settings lock; the mutex guards against anything else).
struct LoadedKey {
    std::mutex mutex;
    fs::path file;
    FileSecret secret;
    // The stored value of a key whose reading was put off (load_settings_without_key).
    std::optional<std::string> pending;
};

LoadedKey& loaded_key() {
    static LoadedKey* k = new LoadedKey();
    return *k;
}

}  // namespace

fs::path app_dir() {
    fs::path base = ".";
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* v = std::getenv(name);
        if (v && is_valid_utf8(v)) {
            base = v;
            break;
        }
    }
    return base / ".zirv";
}

fs::path settings_path() { return app_dir() / "settings.json"; }

std::string settings_file_text(const Settings& stored) {
    return json::to_pretty(settings_value(stored));
}

Settings load_settings() {
    Settings settings = load_settings_without_key();
    settings.ai.api_key = read_loaded_api_key();
    return settings;
}

Settings load_settings_without_key() {
    const fs::path path = settings_path();
    FileText bytes = read_file(path);
    // Larger than any settings file the program writes: damaged, like one that does not decode.
    if (bytes.too_large) {
        err_line("[config] 設定が壊れているため既定値を使います: file larger than " +
                 std::to_string(kSettingsFileLimit) + " bytes");
        return default_settings();
    }
    if (!bytes.text || !is_valid_utf8(*bytes.text)) return default_settings();
    std::string_view text = *bytes.text;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    auto decoded = settings_from_text(text);
    if (!decoded) {
        err_line("[config] 設定が壊れているため既定値を使います: " + decoded.error());
        return default_settings();
    }
    Settings settings = std::move(decoded.value());
    {
        LoadedKey& k = loaded_key();
        std::lock_guard lock(k.mutex);
        k.file = path;
        k.secret = FileSecret();
        k.pending = std::move(settings.ai.api_key);
        settings.ai.api_key.clear();
    }
    if (settings.ai.presets.empty()) {
        settings.ai.presets = builtin_presets();
        err_line("[config] 整形プリセットが空だったため既定値を復元しました");
    }
    out_line("[config] 設定を読み込み: " + path.string());
    return settings;
}

std::string read_loaded_api_key() {
    // Only a protected key reaches the key store here, and never to make a new key: start-up must
    // not wait on the keyring longer than its bound, nor make a dialog appear.
    LoadedKey& k = loaded_key();
    std::lock_guard lock(k.mutex);
    if (!k.pending) return {};
    std::string plain = k.secret.load(*k.pending);
    k.pending.reset();
    return plain;
}

std::string unreadable_api_key_reason() {
    LoadedKey& k = loaded_key();
    std::lock_guard lock(k.mutex);
    return k.secret.kept_reason();
}

Status save_settings(const Settings& settings, bool key_reset) {
    const fs::path path = settings_path();
    if (Status made = create_private_directories(path.parent_path()); !made)
        return err("設定ディレクトリ作成失敗: " + made.error());

    LoadedKey& k = loaded_key();
    std::lock_guard lock(k.mutex);
    // What was loaded from another file says nothing about this one.
    if (k.file != path) {
        k.file = path;
        k.secret = FileSecret();
        k.pending.reset();
    }
    // A key whose reading was put off is read now, so that the save knows whether to keep it.
    if (k.pending) {
        (void)k.secret.load(*k.pending);
        k.pending.reset();
    }
    Settings stored = clone_settings(settings);
    auto key = k.secret.stored_form(settings.ai.api_key, key_reset);
    if (!key) return err(key.error());
    stored.ai.api_key = std::move(key.value());

    // Beside the file and renamed into place: a crash or a full disk never leaves a truncated
    // settings file, which would load as the defaults and lose the stored key.
    Status written = replace_file(path, settings_file_text(stored), 0600);
    if (!written) return err("設定の保存に失敗: " + written.error());
    k.secret.saved(settings.ai.api_key, stored.ai.api_key);
    return {};
}

}  // namespace zirv
