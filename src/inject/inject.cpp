#include "inject/inject.h"

#include <mutex>

#include "util/console.h"
#include "util/text.h"

namespace zirv {
namespace {

// Terminal programs, by executable name or window class. Windows names first; then the terminal
// emulators of Linux desktops, which paste with Shift+Insert too (from the selection that
// terminal_selection() names).
constexpr std::string_view kTerminals[] = {
    "windowsterminal", "openconsole", "conhost", "cmd", "powershell", "pwsh", "wt", "mintty", "wsl", "alacritty",
    "wezterm-gui", "putty", "conemu64", "tabby",
    // Besides each program's own name: the server process that owns the windows of some
    // (gnome-terminal-server, urxvtd) and window classes that differ from the program's name.
    "xterm", "uxterm", "lxterm", "x-terminal-emulator", "gnome-terminal", "gnome-terminal-server", "kgx",
    "org.gnome.console", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "tilix",
    "terminator", "kitty", "wezterm", "org.wezfurlong.wezterm", "urxvt", "urxvtd", "rxvt", "rxvt-unicode", "st",
    "stterm", "st-256color", "sakura", "terminology", "guake", "tilda", "yakuake", "roxterm", "mlterm", "eterm",
    "aterm", "cool-retro-term", "deepin-terminal", "foot", "footclient"};

std::string ascii_lower(std::string_view s) {
    std::string lower(s);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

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

// The clipboard's text as it is to be put back: it ends at its first NUL character.
std::optional<std::string> saved_text(ClipboardAccess& clip) {
    std::optional<std::string> saved = clip.read_text();
    if (saved) {
        const size_t nul = saved->find('\0');
        if (nul != std::string::npos) saved->resize(nul);
    }
    return saved;
}

void restore(InjectPlatform& platform, ClipboardAccess& clip, const std::string& saved) {
    std::string last_error;
    for (int k = 1; k <= kRestoreAttempts; ++k) {
        Status s = clip.set_text(saved);
        if (s) return;
        last_error = s.error();
        platform.sleep_ms(kRestoreBackoffStepMs * static_cast<unsigned>(k));
    }
    err_line("[inject] クリップボードの復元に失敗しました（内容は挿入テキストのまま）: " + last_error);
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
    const std::string lower = ascii_lower(app_name);
    for (std::string_view t : kTerminals)
        if (lower == t) return true;
    return false;
}

bool foreground_is_terminal(InjectPlatform& platform) {
    if (is_terminal_app(foreground_app_name(platform))) return true;
    for (const std::string& name : platform.foreground_window_class())
        if (is_terminal_app(name)) return true;
    return false;
}

std::string foreground_app_name(InjectPlatform& platform) {
    return lossy_utf8(executable_stem(platform.foreground_executable()));
}

Status paste_text(InjectPlatform& platform, std::string_view text, bool restore_clipboard, bool auto_enter) {
    std::lock_guard one_at_a_time(paste_mutex());

    const bool terminal = foreground_is_terminal(platform);

    ClipboardAccess& clip = platform.clipboard();
    // The selection the terminal's chord reads, when that is not the clipboard: it must hold the
    // text as well, or the terminal inserts whatever the user last selected.
    ClipboardAccess* selection = terminal ? clip.terminal_selection() : nullptr;

    platform.begin_paste();
    std::optional<std::string> saved = saved_text(clip);
    std::optional<std::string> saved_selection = selection ? saved_text(*selection) : std::nullopt;

    if (Status s = clip.set_text(text); !s) return err("clipboard set: " + s.error());
    if (selection)
        if (Status s = selection->set_text(text); !s) return err("clipboard set: " + s.error());
    platform.sleep_ms(kWaitBeforeChordMs);

    {
        Result<std::unique_ptr<KeyInput>> keys = platform.new_key_input();
        if (!keys) return err(keys.error());
        release_modifiers(**keys);
        if (Status s = send_chord(**keys, terminal); !s) return s;
    }

    // The target reads the selection only when it gets round to the chord. Return must reach it
    // after the text, and the user's text must not go back before the target has read ours.
    // One wait per paste: a target that has not read by the time Return goes is not waited for
    // again before the restore.
    bool waited = false;
    if (auto_enter) {
        platform.sleep_ms(kWaitBeforeEnterMs);
        (void)platform.wait_paste_fetched(kPasteFetchLimitMs - kWaitBeforeEnterMs);
        waited = true;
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
        if (!waited) (void)platform.wait_paste_fetched(kPasteFetchLimitMs - kWaitBeforeRestoreMs);
        if (saved) restore(platform, clip, *saved);
        if (selection && saved_selection) restore(platform, *selection, *saved_selection);
    }
    return {};
}

}  // namespace zirv
