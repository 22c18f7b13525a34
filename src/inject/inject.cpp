#include "inject/inject.h"

#include <array>
#include <mutex>

#include "util/console.h"
#include "util/text.h"

namespace zirv {
namespace {

constexpr std::array<std::string_view, 14> kTerminals = {
    "windowsterminal", "openconsole", "conhost", "cmd",       "powershell", "pwsh",     "wt",
    "mintty",          "wsl",         "alacritty", "wezterm-gui", "putty",   "conemu64", "tabby"};

void release_modifiers(KeyInput& keys) {
    // Whatever the user still holds must not turn the chord into another shortcut.
    for (uint16_t vk : {kVkAlt, kVkControl, kVkShift, kVkLeftWin}) (void)keys.key_up(vk);
}

Status send_chord(KeyInput& keys, bool terminal) {
    const uint16_t modifier = terminal ? kVkShift : kVkControl;
    if (Status s = keys.key_down(modifier); !s) return s;
    if (Status s = terminal ? keys.click(kVkInsert) : keys.click_char(U'v'); !s) return s;
    return keys.key_up(modifier);
}

std::mutex& paste_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string executable_stem(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return std::string(name);
}

bool is_terminal_app(std::string_view app_name) {
    std::string lower(app_name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view t : kTerminals)
        if (lower == t) return true;
    return false;
}

std::string foreground_app_name(InjectPlatform& platform) {
    return lossy_utf8(executable_stem(platform.foreground_executable()));
}

Status paste_text(InjectPlatform& platform, std::string_view text, bool restore_clipboard, bool auto_enter) {
    std::lock_guard one_at_a_time(paste_mutex());

    const bool terminal = is_terminal_app(foreground_app_name(platform));

    ClipboardAccess& clip = platform.clipboard();
    std::optional<std::string> saved = clip.read_text();
    if (saved) {
        // The text ends at its first NUL character.
        const size_t nul = saved->find('\0');
        if (nul != std::string::npos) saved->resize(nul);
    }

    if (Status s = clip.set_text(text); !s) return err("clipboard set: " + s.error());
    platform.sleep_ms(kWaitBeforeChordMs);

    {
        Result<std::unique_ptr<KeyInput>> keys = platform.new_key_input();
        if (!keys) return err(keys.error());
        release_modifiers(**keys);
        if (Status s = send_chord(**keys, terminal); !s) return s;
    }

    if (auto_enter) {
        platform.sleep_ms(kWaitBeforeEnterMs);
        Status sent = [&]() -> Status {
            Result<std::unique_ptr<KeyInput>> keys = platform.new_key_input();
            if (!keys) return err(keys.error());
            release_modifiers(**keys);
            return (*keys)->click(kVkReturn);
        }();
        if (!sent) err_line("[inject] Enter の送信に失敗（テキストは挿入済み）: " + sent.error());
    }

    if (restore_clipboard) {
        platform.sleep_ms(kWaitBeforeRestoreMs);
        if (saved) {
            std::string last_error;
            bool restored = false;
            for (int k = 1; k <= kRestoreAttempts && !restored; ++k) {
                Status s = clip.set_text(*saved);
                if (s) {
                    restored = true;
                } else {
                    last_error = s.error();
                    platform.sleep_ms(kRestoreBackoffStepMs * static_cast<unsigned>(k));
                }
            }
            if (!restored)
                err_line("[inject] クリップボードの復元に失敗しました（内容は挿入テキストのまま）: " + last_error);
        }
    }
    return {};
}

}  // namespace zirv
