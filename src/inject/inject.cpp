#include "inject/inject.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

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

// What one selection is to get back once the pastes into it are done.
struct Saved {
    std::optional<std::string> user;  // the user's text; none when there was no text to save
    std::string ours;                  // the text the last paste put there
};

// Pastes start one at a time under `mutex`. The finishing part of a paste takes it too, to send
// Return and to restore, but never while it waits for its window.
struct Pastes {
    std::mutex mutex;
    uint64_t newest = 0;
    // The user's texts that the newest paste puts back when it is done (restore on). A paste that
    // starts while an earlier one still waits takes them over, so a dictation is never saved as
    // the user's text.
    std::optional<Saved> clipboard;
    std::optional<Saved> selection;

    std::mutex finishing_mutex;
    std::condition_variable finished;
    int finishing = 0;
};

Pastes& pastes() {
    static Pastes* p = new Pastes();  // never destroyed: a paste may still be finishing at exit
    return *p;
}

// The user's text in `clip` for a paste that starts now: what it holds, unless it still holds the
// text of an earlier paste that has not put the user's text back yet; then that saved text.
std::optional<std::string> user_text(ClipboardAccess& clip, const std::optional<Saved>& pending) {
    std::optional<std::string> now = clip.read_text();
    if (pending && now == pending->ours) return pending->user;
    // It is put back as far as its first NUL character.
    if (now) {
        const size_t nul = now->find('\0');
        if (nul != std::string::npos) now->resize(nul);
    }
    return now;
}

// Whether `clip` still holds what a paste put there: under our own ownership, or under another
// program's that took it over with the same text (a clipboard manager). Anything else is a copy
// the user made meanwhile.
bool holds(ClipboardAccess& clip, const std::string& ours) { return clip.read_text() == ours; }

const char* unread_reason(PasteRead read) {
    switch (read) {
        case PasteRead::Superseded: return "a later paste began first";
        case PasteRead::Lost: return "another program took the clipboard";
        case PasteRead::Unread: return "not read within 5 s of the paste keys";
        case PasteRead::Read: break;
    }
    return "";
}

struct Finish {
    uint64_t paste;
    std::string text;
    ClipboardAccess* clip;
    ClipboardAccess* primary;  // the terminal selection, where the platform has one
    bool terminal;             // the chord pastes `primary`, not `clip`
    bool restore;
    bool enter;
};

void send_enter(InjectPlatform& platform, PasteRead read) {
    if (read != PasteRead::Read) {
        err_line(std::string("[inject] Enter を送信せず（貼り付け先がテキストを読み取っていない）: ") +
                 unread_reason(read));
        return;
    }
    Status sent = [&]() -> Status {
        Result<std::unique_ptr<KeyInput>> keys = platform.new_key_input();
        if (!keys) return err(keys.error());
        release_modifiers(**keys);
        return (*keys)->click(kVkReturn);
    }();
    if (!sent) err_line("[inject] Enter の送信に失敗（テキストは挿入済み）: " + sent.error());
}

// Puts the user's texts back, unless a later paste has taken them over; a selection that holds
// another program's text of its own by now is left to it.
void restore_users_texts(InjectPlatform& platform, const Finish& f) {
    Pastes& ps = pastes();
    std::pair<ClipboardAccess*, std::optional<Saved>*> selections[] = {{f.clip, &ps.clipboard},
                                                                       {f.primary, &ps.selection}};
    // What each still holds is read without the lock: a selection owner that is slow to answer
    // must not hold up the next paste.
    std::optional<std::string> ours[2];
    {
        std::lock_guard lock(ps.mutex);
        if (ps.newest != f.paste) return;
        for (int i = 0; i < 2; ++i)
            if (*selections[i].second) ours[i] = (*selections[i].second)->ours;
    }
    bool unchanged[2] = {false, false};
    for (int i = 0; i < 2; ++i) unchanged[i] = selections[i].first && ours[i] && holds(*selections[i].first, *ours[i]);

    std::lock_guard lock(ps.mutex);
    if (ps.newest != f.paste) return;
    for (int i = 0; i < 2; ++i) {
        std::optional<Saved> saved = std::exchange(*selections[i].second, std::nullopt);
        if (unchanged[i] && saved && saved->user) restore(platform, *selections[i].first, *saved->user);
    }
}

// Return and the restore of one paste, once its window has read the text.
void finish(InjectPlatform& platform, const Finish& f) {
    PasteRead read = PasteRead::Read;
    bool waited = false;
    auto wait = [&](unsigned after_ms) {
        read = platform.wait_paste_read(f.paste, kPasteFetchLimitMs - after_ms, kPasteReadQuietMs);
        waited = true;
        // The selection went to another program before the window read it. One that serves the
        // same text (a clipboard manager taking over) serves it to the window too, out of sight:
        // then the fixed waits alone hold, as on platforms that see no reads at all.
        if (read == PasteRead::Lost && holds(f.terminal && f.primary ? *f.primary : *f.clip, f.text))
            read = PasteRead::Read;
    };

    if (f.enter) {
        platform.sleep_ms(kWaitBeforeEnterMs);
        wait(kWaitBeforeEnterMs);
        Pastes& ps = pastes();
        std::lock_guard lock(ps.mutex);
        // A later paste's keys may be on their way: Return would land behind them.
        if (ps.newest != f.paste) read = PasteRead::Superseded;
        send_enter(platform, read);
    }
    if (f.restore) {
        platform.sleep_ms(kWaitBeforeRestoreMs);
        if (!waited) wait(kWaitBeforeRestoreMs);
        restore_users_texts(platform, f);
    }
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
    Pastes& ps = pastes();
    std::unique_lock one_at_a_time(ps.mutex);

    const bool terminal = foreground_is_terminal(platform);

    ClipboardAccess& clip = platform.clipboard();
    // The selection a terminal's chord reads, when that is not the clipboard: it must hold the
    // text as well, or the terminal inserts whatever the user last selected.
    ClipboardAccess* primary = clip.terminal_selection();
    ClipboardAccess* selection = terminal ? primary : nullptr;

    const uint64_t paste = ++ps.newest;
    platform.begin_paste(paste, text);
    std::optional<std::string> saved = user_text(clip, ps.clipboard);
    std::optional<std::string> saved_selection = selection ? user_text(*selection, ps.selection) : std::nullopt;

    if (Status s = clip.set_text(text); !s) return err("clipboard set: " + s.error());
    if (selection)
        if (Status s = selection->set_text(text); !s) return err("clipboard set: " + s.error());
    if (restore_clipboard) {
        ps.clipboard = Saved{std::move(saved), std::string(text)};
        // A selection this paste leaves alone keeps what an earlier paste is to put back there.
        if (selection) ps.selection = Saved{std::move(saved_selection), std::string(text)};
    } else {
        ps.clipboard.reset();
        ps.selection.reset();
    }
    platform.sleep_ms(kWaitBeforeChordMs);

    Status chord = [&]() -> Status {
        Result<std::unique_ptr<KeyInput>> keys = platform.new_key_input();
        if (!keys) return err(keys.error());
        release_modifiers(**keys);
        return send_chord(**keys, terminal);
    }();
    if (!chord) {
        // The clipboard keeps the text: nothing is put back.
        ps.clipboard.reset();
        ps.selection.reset();
        return chord;
    }
    if (!auto_enter && !restore_clipboard) return {};

    {
        std::lock_guard lock(ps.finishing_mutex);
        ++ps.finishing;
    }
    one_at_a_time.unlock();
    Finish f{paste, std::string(text), &clip, primary, terminal, restore_clipboard, auto_enter};
    platform.finish_paste([&platform, f = std::move(f)] {
        finish(platform, f);
        Pastes& ps = pastes();
        std::lock_guard lock(ps.finishing_mutex);
        --ps.finishing;
        ps.finished.notify_all();
    });
    return {};
}

bool wait_pastes_finished(unsigned ms) {
    Pastes& ps = pastes();
    std::unique_lock lock(ps.finishing_mutex);
    return ps.finished.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ps.finishing == 0; });
}

}  // namespace zirv
