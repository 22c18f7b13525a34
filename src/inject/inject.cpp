#include "inject/inject.h"

#include <algorithm>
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

// The user's text of one selection, asked for when a paste starts and settled when it is to be
// put back (the owner of the user's clipboard may answer late). Shared by the pastes that take it
// over, so it is asked for once.
class UserText {
public:
    explicit UserText(std::function<TextRead()> resolve) : resolve_(std::move(resolve)) {}
    TextRead get() {
        std::lock_guard lock(m_);
        if (resolve_) {
            value_ = resolve_();
            resolve_ = nullptr;
        }
        return value_;
    }

private:
    std::mutex m_;
    std::function<TextRead()> resolve_;
    TextRead value_;
};

// What one selection is to get back once the pastes into it are done.
struct Saved {
    std::shared_ptr<UserText> user;
    std::string ours;  // the text the last paste put there
};

// Pastes start one at a time under `mutex`. The finishing part of a paste takes it too, to send
// Return and to restore, but never while it waits for its window.
struct Pastes {
    std::mutex mutex;
    std::condition_variable changed;  // Return sent or dropped, the program ends
    uint64_t newest = 0;
    bool ending = false;
    // The user's texts that the newest paste puts back when it is done (restore on). A paste that
    // starts while an earlier one still waits takes them over, so a dictation is never saved as
    // the user's text.
    std::optional<Saved> clipboard;
    std::optional<Saved> selection;
    // Pastes whose Return is still to come, by their window: a later paste into that window
    // sends its keys only after it.
    std::vector<std::pair<uint64_t, uint64_t>> enter_pending;

    std::mutex finishing_mutex;
    std::condition_variable finished;
    int finishing = 0;
};

Pastes& pastes() {
    static Pastes* p = new Pastes();  // never destroyed: a paste may still be finishing at exit
    return *p;
}

bool ending() {
    Pastes& ps = pastes();
    std::lock_guard lock(ps.mutex);
    return ps.ending;
}

// The user's text in `clip` for a paste that starts now: what it holds, unless it still holds the
// text of an earlier paste that has not put the user's text back yet; then that saved text.
std::shared_ptr<UserText> user_text(ClipboardAccess& clip, const std::optional<Saved>& pending) {
    std::shared_ptr<PendingText> read = clip.start_read();
    return std::make_shared<UserText>([read, pending]() -> TextRead {
        TextRead now = read->take(kUserTextWaitMs);
        if (pending && now.answered && now.text == pending->ours) return pending->user->get();
        // It is put back as far as its first NUL character.
        if (now.text) {
            const size_t nul = now.text->find('\0');
            if (nul != std::string::npos) now.text->resize(nul);
        }
        return now;
    });
}

// Whether `clip` still holds what a paste put there: under our own ownership, or under another
// program's that took it over with the same text (a clipboard manager). Anything else is a copy
// the user made meanwhile.
bool holds(ClipboardAccess& clip, const std::string& ours) { return clip.read_text() == ours; }

struct Finish {
    uint64_t paste;
    uint64_t window;  // the window that had the focus at the paste keys; 0 when not known
    std::string text;
    ClipboardAccess* clip;
    ClipboardAccess* primary;  // the terminal selection, where the platform has one
    bool terminal;             // the chord pastes `primary`, not `clip`
    bool restore;
    bool enter;
};

// Why a paste gets no Return; nullptr when it does.
const char* no_enter_reason(InjectPlatform& platform, const Finish& f, PasteRead read) {
    switch (read) {
        case PasteRead::Unread:
            return "（貼り付け先がテキストを読み取っていない）: not read within 5 s of the paste keys";
        case PasteRead::Lost: return "（貼り付け先がテキストを読み取っていない）: another program took the clipboard";
        case PasteRead::Superseded:
            return "（貼り付け先がテキストを読み取っていない）: given up for a later paste into the same program";
        case PasteRead::Ended: return "（プログラムの終了）: the program is ending";
        case PasteRead::Read: break;
    }
    if (f.window != 0 && platform.focused_window() != f.window)
        return "（フォーカスが貼り付け先のウィンドウから移った）: another window has the focus";
    return nullptr;
}

void send_enter(InjectPlatform& platform, const Finish& f, PasteRead read) {
    if (const char* reason = no_enter_reason(platform, f, read)) {
        err_line(std::string("[inject] Enter を送信せず") + reason);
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
    const char* names[] = {"CLIPBOARD", "PRIMARY"};
    // The user's texts, and what each selection still holds, are read without the lock: a
    // selection owner that is slow to answer must not hold up the next paste.
    std::optional<Saved> saved[2];
    {
        std::lock_guard lock(ps.mutex);
        if (ps.newest != f.paste) return;
        for (int i = 0; i < 2; ++i) saved[i] = *selections[i].second;
    }
    TextRead user[2];
    bool unchanged[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        if (!selections[i].first || !saved[i]) continue;
        user[i] = saved[i]->user->get();
        if (!user[i].answered)
            err_line(std::string("[inject] 元のテキストを保存できませんでした（内容は挿入テキストのまま）: the owner of ") +
                     names[i] + " did not answer within " + std::to_string(kUserTextWaitMs / 1000) + " s");
        unchanged[i] = user[i].text && holds(*selections[i].first, saved[i]->ours);
    }

    std::lock_guard lock(ps.mutex);
    if (ps.newest != f.paste) return;
    for (int i = 0; i < 2; ++i) {
        *selections[i].second = std::nullopt;
        if (unchanged[i]) restore(platform, *selections[i].first, *user[i].text);
    }
}

// Return and the restore of one paste, once its window has read the text.
void finish(InjectPlatform& platform, const Finish& f) {
    Pastes& ps = pastes();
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
    // At the end of the program nothing waits any more.
    auto sleep = [&](unsigned ms) {
        if (!ending()) platform.sleep_ms(ms);
    };

    if (f.enter) {
        sleep(kWaitBeforeEnterMs);
        wait(kWaitBeforeEnterMs);
        std::lock_guard lock(ps.mutex);
        send_enter(platform, f, read);
        std::erase_if(ps.enter_pending, [&](const auto& e) { return e.first == f.paste; });
        ps.changed.notify_all();
    }
    if (f.restore) {
        sleep(kWaitBeforeRestoreMs);
        if (!waited) wait(kWaitBeforeRestoreMs);
        restore_users_texts(platform, f);
    }
    // The paste's program is served its text until it has finished reading, and its next paste
    // waits for that: the wait is what ends it.
    if (!waited) wait(0);
}

void finished_one() {
    Pastes& ps = pastes();
    std::lock_guard lock(ps.finishing_mutex);
    --ps.finishing;
    ps.finished.notify_all();
}

}  // namespace

std::unique_ptr<PendingText> ClipboardAccess::start_read() {
    class Ready : public PendingText {
    public:
        explicit Ready(std::optional<std::string> text) : text_(std::move(text)) {}
        TextRead take(unsigned) override { return TextRead{text_, true}; }

    private:
        std::optional<std::string> text_;
    };
    return std::make_unique<Ready>(read_text());
}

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
    if (ending()) return err("the program is ending");

    // The window's program must have finished reading its earlier pastes: were this text put up
    // first, the program's late reads of those would get it, and it would arrive twice. The focus
    // may move meanwhile; then the program of the window that has it now is waited for.
    uint64_t window = platform.focused_window();
    for (int tries = 0; window != 0 && tries < 3; ++tries) {
        if (platform.wait_window_free(window, kPasteFetchLimitMs + kPasteSettleMs))
            err_line("[inject] 前の貼り付けを取りやめ（貼り付け先が読み取らないまま次の貼り付けが始まった）");
        const uint64_t now = platform.focused_window();
        if (now == window) break;
        window = now;
    }

    std::unique_lock one_at_a_time(ps.mutex);
    // An earlier paste's Return into this window comes before this paste's keys.
    if (window != 0)
        ps.changed.wait_for(one_at_a_time, std::chrono::milliseconds(kPasteFetchLimitMs), [&] {
            return ps.ending || std::none_of(ps.enter_pending.begin(), ps.enter_pending.end(),
                                             [&](const auto& e) { return e.second == window; });
        });
    if (ps.ending) return err("the program is ending");

    const bool terminal = foreground_is_terminal(platform);

    ClipboardAccess& clip = platform.clipboard();
    // The selection a terminal's chord reads, when that is not the clipboard: it must hold the
    // text as well, or the terminal inserts whatever the user last selected.
    ClipboardAccess* primary = clip.terminal_selection();
    ClipboardAccess* selection = terminal ? primary : nullptr;

    const uint64_t paste = ++ps.newest;
    platform.begin_paste(paste, window, text);
    // The user's texts are asked for before the paste takes the selections, and waited for only
    // when they are to be put back.
    std::shared_ptr<UserText> saved = restore_clipboard ? user_text(clip, ps.clipboard) : nullptr;
    std::shared_ptr<UserText> saved_selection =
        restore_clipboard && selection ? user_text(*selection, ps.selection) : nullptr;

    auto cancel = [&] {
        // The clipboard keeps the text: nothing is put back.
        platform.cancel_paste(paste);
        ps.clipboard.reset();
        ps.selection.reset();
    };
    if (Status s = clip.set_text(text); !s) {
        platform.cancel_paste(paste);
        return err("clipboard set: " + s.error());
    }
    if (selection)
        if (Status s = selection->set_text(text); !s) {
            platform.cancel_paste(paste);
            return err("clipboard set: " + s.error());
        }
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
        cancel();
        return chord;
    }
    if (auto_enter) ps.enter_pending.emplace_back(paste, window);

    {
        std::lock_guard lock(ps.finishing_mutex);
        ++ps.finishing;
    }
    one_at_a_time.unlock();
    Finish f{paste, window, std::string(text), &clip, primary, terminal, restore_clipboard, auto_enter};
    platform.finish_paste([&platform, f = std::move(f)] {
        finish(platform, f);
        finished_one();
    });
    return {};
}

bool wait_pastes_finished(unsigned ms) {
    Pastes& ps = pastes();
    std::unique_lock lock(ps.finishing_mutex);
    return ps.finished.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ps.finishing == 0; });
}

void end_pastes(InjectPlatform& platform, unsigned ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    Pastes& ps = pastes();
    {
        std::lock_guard lock(ps.mutex);
        ps.ending = true;
        ps.changed.notify_all();
    }
    platform.end_waits();
    // What is left of each paste (no Return, the user's texts back) runs at once now.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    (void)wait_pastes_finished(static_cast<unsigned>(std::max<long>(0, left.count() / 2)));
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    platform.hand_over_clipboard(static_cast<unsigned>(std::max<long>(0, rest.count())));
}

}  // namespace zirv
