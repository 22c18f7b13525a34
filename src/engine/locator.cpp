/*
 * Looks for an engine executable and model files in fixed places under the application folder, and
 * turns what it finds into paths, diagnostic text or JSON. The engine search and the model file
 * check are the base on which the functions for resolving, describing and reporting build. Nothing
 * is cached: each call sees the disk as it is at that moment, so a file reported here may be gone
 * when it is used. The forms without a folder only pass app_dir() on.
 */
#include "engine/locator.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

#include "config/settings_file.h"
#include "json/writer.h"
#include "util/console.h"
#include "util/text.h"

namespace zirv {
namespace fs = std::filesystem;

namespace {

// Tried in this order within one folder, so whisper-cli.exe wins over a main beside it.
constexpr std::array<const char*, 4> kEngineNames = {"whisper-cli.exe", "main.exe", "whisper-cli", "main"};

// size_mb is only passed on to the catalog reply; it isn't compared with the file on disk.
struct CatalogRow {
    const char* name;
    const char* label;
    std::uint32_t size_mb;
};
constexpr std::array<CatalogRow, 3> kCatalog = {{
    {"base", "base（速い・粗い）", 148},
    {"small", "small（バランス・推奨）", 466},
    {"medium", "medium（重い・高精度）", 1500},
}};

// Exists as the file system reports it, links followed; a file and a folder both count.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// An engine or a model is a regular file (links followed). The kind is asked of the file system
// without opening anything, so a FIFO or a device under the name is never waited on here; it, a
// folder, or a link to one is no engine or model at all: the engine would block reading a FIFO for
// good, and a folder or a device is nothing it can run or load.
bool is_regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> engine_in(const fs::path& folder) {
    for (const char* name : kEngineNames) {
        fs::path candidate = folder / name;
        if (is_regular_file_at(candidate)) return candidate;
    }
    return std::nullopt;
}

// The direct sub-folders (links followed) in ascending code-point order of their names; UTF-8
// byte order is code-point order, and siblings differ only in their last component.
std::vector<fs::path> sub_folders(const fs::path& base) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(base, ec);
    if (ec) return out;
    // A read error partway ends the walk; the folders found so far are still sorted and returned.
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_ec;
        // An entry whose kind can't be read is skipped, and the walk goes on.
        if (it->is_directory(kind_ec) && !kind_ec) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return out;
}

// Looks one level deep and no further. Folder order counts before name order: with a/main and
// b/whisper-cli.exe below the base, a/main is chosen. The sorting makes that choice repeatable,
// since a directory listing has no fixed order.
std::optional<fs::path> engine_under(const fs::path& base) {
    if (auto direct = engine_in(base)) return direct;
    for (const fs::path& sub : sub_folders(base))
        if (auto found = engine_in(sub)) return found;
    return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Given both ends, std::equal also compares lengths, so "bin-cuda2" doesn't match "bin-cuda".
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// All of bin-cuda, sub-folders included, is searched before bin, so even a main one level down in
// bin-cuda wins over bin/whisper-cli.exe.
std::optional<fs::path> find_engine(const fs::path& app_dir) {
    for (const char* base : {"bin-cuda", "bin"})
        if (auto found = engine_under(app_dir / base)) return found;
    return std::nullopt;
}
std::optional<fs::path> find_engine() { return find_engine(app_dir()); }

fs::path models_dir(const fs::path& app_dir) { return app_dir / "models"; }
fs::path models_dir() { return models_dir(app_dir()); }

fs::path model_path(const fs::path& app_dir, std::string_view model) {
    std::string file = "ggml-";
    file.append(model);
    file += ".bin";
    return models_dir(app_dir) / file;
}
fs::path model_path(std::string_view model) { return model_path(app_dir(), model); }

// ".." is refused anywhere in the name, so "a..b" fails too, while single dots as in "v3.1" pass.
// An empty name passes as well.
bool is_safe_model_name(std::string_view model) {
    return model.find('/') == std::string_view::npos && model.find('\\') == std::string_view::npos &&
           model.find("..") == std::string_view::npos;
}

bool model_file_exists(const fs::path& app_dir, std::string_view model) {
    // The name is checked first, so an unsafe one never reaches the file system.
    return is_safe_model_name(model) && is_regular_file_at(model_path(app_dir, model));
}

Result<EnginePaths> resolve_engine(const fs::path& app_dir, std::string_view model) {
    auto engine = find_engine(app_dir);
    if (!engine) return err("whisper-cli が見つかりません（" + (app_dir / "bin").string() + " に配置）");
    // Built before the check because the error text quotes it; an unsafe name gives the same
    // message as a missing file.
    fs::path model_file = model_path(app_dir, model);
    if (!model_file_exists(app_dir, model)) return err("モデルが見つかりません: " + model_file.string());
    return EnginePaths{*engine, model_file};
}
Result<EnginePaths> resolve_engine(std::string_view model) { return resolve_engine(app_dir(), model); }

std::vector<std::string> installed_models(const fs::path& app_dir) {
    constexpr std::string_view prefix = "ggml-";
    constexpr std::string_view suffix = ".bin";
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(models_dir(app_dir), ec);
    if (ec) return names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string file = lossy_utf8(it->path().filename().native());
        // Prefix and suffix take 5 + 4 = 9 characters. "ggml-small.bin" has 14, which leaves the 5
        // of "small"; "ggml-.bin" has exactly 9 and gives an empty name.
        if (file.size() < prefix.size() + suffix.size() || !file.starts_with(prefix) || !file.ends_with(suffix))
            continue;
        std::string name = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        // The kind is asked of the path as listed, not of one rebuilt from the converted name,
        // whose bytes may differ from those on disk.
        if (is_safe_model_name(name) && is_regular_file_at(it->path())) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}
std::vector<std::string> installed_models() { return installed_models(app_dir()); }

// The whole path is walked because the engine may sit in bin-cuda itself or in a folder below it.
bool is_cuda_engine(const fs::path& engine) {
    for (const fs::path& part : engine)
        if (ascii_iequal(part.native(), "bin-cuda")) return true;
    return false;
}

std::string engine_description(const fs::path& app_dir, std::string_view model) {
    auto engine = find_engine(app_dir);
    if (!engine) return "未設定";
    // The label follows from the folder the engine was found in; nothing is run to test for a GPU.
    std::string label = is_cuda_engine(*engine) ? "GPU (CUDA)" : "CPU";
    if (!model_file_exists(app_dir, model)) label += "（モデル未取得）";
    return label;
}
std::string engine_description(std::string_view model) { return engine_description(app_dir(), model); }

void check_whisper(const fs::path& app_dir, std::string_view model) {
    auto paths = resolve_engine(app_dir, model);
    if (!paths) {
        err_line("[whisper] 準備未完了: " + paths.error());
        return;
    }
    const char* backend = is_cuda_engine(paths->engine) ? "GPU(CUDA)" : "CPU";
    out_line(std::string("[whisper] 準備OK  backend=") + backend + "  bin=" + paths->engine.string() +
             "  model=" + paths->model.string());
}
void check_whisper(std::string_view model) { check_whisper(app_dir(), model); }

SetupStatus setup_status(const fs::path& app_dir, std::string_view model) {
    SetupStatus status;
    // model_ready is taken from this same listing, so it can't contradict the installed_models
    // sent in the same reply.
    status.installed_models = installed_models(app_dir);
    status.engine_ready = find_engine(app_dir).has_value();
    // Asks only whether bin-cuda exists, whatever it holds, so this is independent of
    // engine_ready.
    status.gpu_ready = path_exists(app_dir / "bin-cuda");
    status.model_ready = contains(status.installed_models, model);
    status.model = std::string(model);
    return status;
}
SetupStatus setup_status(std::string_view model) { return setup_status(app_dir(), model); }

std::vector<ModelEntry> model_catalog(const fs::path& app_dir) {
    // One listing serves all rows. Installed models outside kCatalog get no row here; setup_status
    // does list them.
    const std::vector<std::string> installed = installed_models(app_dir);
    std::vector<ModelEntry> rows;
    for (const CatalogRow& row : kCatalog)
        rows.push_back(ModelEntry{row.name, row.label, row.size_mb, contains(installed, row.name)});
    return rows;
}
std::vector<ModelEntry> model_catalog() { return model_catalog(app_dir()); }

std::string setup_status_json(const SetupStatus& status) {
    // ordered_json keeps keys in the order they are assigned, where the plain json type would sort
    // them, so the order of these lines is the order in the reply.
    nlohmann::ordered_json j;
    j["engine_ready"] = status.engine_ready;
    j["gpu_ready"] = status.gpu_ready;
    j["model_ready"] = status.model_ready;
    j["model"] = status.model;
    j["installed_models"] = status.installed_models;
    return json::to_compact(j);
}

std::string model_catalog_json(const std::vector<ModelEntry>& entries) {
    // Made an array from the start, so that no entries give [] rather than null.
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const ModelEntry& e : entries) {
        nlohmann::ordered_json row;
        row["name"] = e.name;
        row["label"] = e.label;
        row["size_mb"] = e.size_mb;
        row["installed"] = e.installed;
        rows.push_back(std::move(row));
    }
    return json::to_compact(rows);
}

}  // namespace zirv
