// Text injection: puts dictated text into the focused window the way a user would (clipboard plus
// the paste chord), and names the foreground application. The platform side (clipboard, key
// simulation, foreground process) sits behind InjectPlatform; the order, the waits and the texts
// live here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zirv {

// Windows virtual-key codes, the key vocabulary of this layer on every platform.
inline constexpr uint16_t kVkReturn = 0x0D;
inline constexpr uint16_t kVkShift = 0x10;
inline constexpr uint16_t kVkControl = 0x11;
inline constexpr uint16_t kVkAlt = 0x12;
inline constexpr uint16_t kVkInsert = 0x2D;
inline constexpr uint16_t kVkLeftWin = 0x5B;

// Waits of one paste, in milliseconds.
inline constexpr unsigned kWaitBeforeChordMs = 30;
inline constexpr unsigned kWaitBeforeEnterMs = 120;
inline constexpr unsigned kWaitBeforeRestoreMs = 140;
// The longest wait, counted from the chord, for the target to read the pasted text. An X11 window
// reads a selection only once it gets round to the paste keys, and some read it more than once:
// Return and the user's text wait until the window's program has read the text and then asked
// nothing of the selections for kPasteReadQuietMs. A window that has not read it by this bound
// gets no Return, and everyone else gets the user's text back.
inline constexpr unsigned kPasteFetchLimitMs = 5000;
// Chromium reads a paste twice, 16 ms apart on a quiet machine and often more than 140 ms apart
// on a busy one; a program that reads twice and inserts what the second read gave must not get
// Return between the two.
inline constexpr unsigned kPasteReadQuietMs = 1000;
// How long the window's program keeps being served its own dictation after it last asked for it,
// while everyone else gets the user's text back: a program that reads again after a pause (a
// busy machine, a second read) still gets the dictation, not the user's old text. A later paste
// into the same program waits for this, so the program's reads of one paste never get the next.
inline constexpr unsigned kPasteSettleMs = 3000;
// How long the program of a window that has not read its paste by the bound keeps getting the
// dictation when it reads at last, while every other program gets what the selection holds again.
inline constexpr unsigned kLateReaderMs = 60000;
// How long the program that holds the user's clipboard may take to hand over its text, which is
// asked for before the paste takes the clipboard and waited for only when it is to be put back.
inline constexpr unsigned kUserTextWaitMs = 10000;
inline constexpr unsigned kRestoreBackoffStepMs = 60;
inline constexpr int kRestoreAttempts = 10;

// What became of a paste's text by the end of the wait for its window to read it.
enum class PasteRead {
    Read,        // the window's program read it and then went quiet
    Superseded,  // given up for a later paste into the same program, unread
    Lost,        // another program took every selection the paste set before the window read it
    Unread,      // the bound passed
    Ended,       // the program ends
};

// A selection's text, asked for now and taken later.
struct TextRead {
    std::optional<std::string> text;  // none: no text there (nothing, an image), or no answer
    bool answered = true;             // false: the selection's owner did not answer in time
};

class PendingText {
public:
    virtual ~PendingText() = default;
    // Waits at most `ms` for the answer (the first call; later calls give the same answer).
    virtual TextRead take(unsigned ms) = 0;
};

class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    // The clipboard's text; empty when there is none or it cannot be read.
    virtual std::optional<std::string> read_text() = 0;
    // Asks for the clipboard's text now; its owner may answer after the clipboard has changed
    // hands. By default the text is read at once.
    virtual std::unique_ptr<PendingText> start_read();
    // Replaces the clipboard's contents by `text`; the text stays available after the call.
    virtual Status set_text(std::string_view text) = 0;
    // The selection that a terminal's paste chord reads where that is not this clipboard (X11
    // terminals paste PRIMARY on Shift+Insert); nullptr where the chord reads the clipboard.
    virtual ClipboardAccess* terminal_selection() { return nullptr; }
};

// One input-simulation instance. Destroying it lets go of every key it pressed and did not release.
class KeyInput {
public:
    virtual ~KeyInput() = default;
    virtual Status key_down(uint16_t vk) = 0;
    virtual Status key_up(uint16_t vk) = 0;
    virtual Status click(uint16_t vk) = 0;
    // Click of the key that types `ch` in the current keyboard layout; fails when there is none.
    virtual Status click_char(char32_t ch) = 0;
};

class InjectPlatform {
public:
    virtual ~InjectPlatform() = default;
    // Full path of the executable of the process that owns the foreground window; empty when
    // any step fails. May hold bytes that are not UTF-8.
    virtual std::string foreground_executable() = 0;
    // The names the foreground window gives itself (on X11 the instance and class of WM_CLASS);
    // they tell what a window is where its executable does not, e.g. a program run by python3.
    virtual std::vector<std::string> foreground_window_class() { return {}; }
    virtual ClipboardAccess& clipboard() = 0;
    virtual Result<std::unique_ptr<KeyInput>> new_key_input() = 0;
    virtual void sleep_ms(unsigned ms) = 0;

    // The window that has the keyboard focus now; 0 when it cannot be known (then nothing is
    // checked against it).
    virtual uint64_t focused_window() { return 0; }
    // Waits at most `ms` until the program of `window` has finished reading every earlier paste,
    // and gives up what it has not read by the end of that paste's wait: the next paste is the
    // program's own. True when a paste the program never read was given up.
    virtual bool wait_window_free(uint64_t window, unsigned ms) {
        (void)window;
        (void)ms;
        return false;
    }
    // Paste number `paste` of `text` into `window` begins. Pastes begin one at a time, with
    // increasing numbers.
    virtual void begin_paste(uint64_t paste, uint64_t window, std::string_view text) {
        (void)paste;
        (void)window;
        (void)text;
    }
    // Waits at most `ms` until the program of the paste's window has read the text of a selection
    // the paste set and then asked nothing more of those selections for `quiet_ms`. A platform
    // that cannot see its selections being read answers Read at once, and the fixed waits alone
    // hold. On X11, the program keeps being served the paste's text until it has finished reading
    // (kPasteSettleMs), or for kLateReaderMs when it had not read by the bound.
    virtual PasteRead wait_paste_read(uint64_t paste, unsigned ms, unsigned quiet_ms) {
        (void)paste;
        (void)ms;
        (void)quiet_ms;
        return PasteRead::Read;
    }
    // The paste's keys were not sent: nothing is to be read.
    virtual void cancel_paste(uint64_t paste) { (void)paste; }
    // The end of the program: every wait_paste_read answers Ended from now on.
    virtual void end_waits() {}
    // Hands what the clipboard holds to a clipboard manager, where one runs, so that it outlives
    // the program; waits at most `ms`.
    virtual void hand_over_clipboard(unsigned ms) { (void)ms; }
    // Runs what is left of a paste once its keys are sent (Return, the restore), which waits on
    // its window: the platform runs it on a thread of its own; by default on the calling one.
    virtual void finish_paste(std::function<void()> rest) { rest(); }
};

// File name without its last extension: the part of the last path component before its last dot,
// unless that dot is the component's first character. "C:\\x\\Code.exe" and "/usr/bin/code"
// give "Code" and "code"; no component gives "".
std::string executable_stem(std::string_view path);

// Whether the (ASCII-lower-cased) application name is one of the terminal programs that paste
// with Shift+Insert.
bool is_terminal_app(std::string_view app_name);

// Whether the foreground window is a terminal: by its executable's name or by its window class.
bool foreground_is_terminal(InjectPlatform& platform);

// The foreground application's name (executable_stem of its executable), or "".
std::string foreground_app_name(InjectPlatform& platform);

// Puts `text` on the clipboard, sends the paste chord and optionally Return, then optionally puts
// the previous clipboard text back. A paste is a session of the focused window's program: one that
// has not finished reading an earlier paste is waited for first (at most until that paste's wait
// is over), so its pastes arrive in order, once each. Returns once the chord is sent: Return and
// the restore follow through the platform's finish_paste, once the target has read the text (never
// earlier than their fixed waits, at most kPasteFetchLimitMs after the chord). Return goes only
// into the paste's own window while it has the focus, and never to a target that has not read
// the text. A terminal whose chord reads another selection gets the text there as well, and that
// selection's previous text back on the same terms. A selection that another program has taken
// meanwhile with a text of its own is left to it. Success means the text was placed and the whole
// chord was sent. One that starts while an earlier one still waits takes over the user's saved
// texts, so what comes back in the end is the user's own text.
Status paste_text(InjectPlatform& platform, std::string_view text, bool restore_clipboard, bool auto_enter);

// At the end of the program: a paste still waiting for its window finishes at once (no Return,
// the user's texts back), later pastes are refused, and the clipboard is handed to a clipboard
// manager. Returns within about `ms` milliseconds.
void end_pastes(InjectPlatform& platform, unsigned ms);

// Waits at most `ms` until no paste is still waiting for its window (Return sent or dropped, the
// user's texts back); true when none is.
bool wait_pastes_finished(unsigned ms);

// The same on the platform's own desktop (defined by the platform library, zirv_inject_linux).
InjectPlatform& desktop_inject_platform();
std::string foreground_app_name();
Status paste_text(std::string_view text, bool restore_clipboard, bool auto_enter);

// At the end of the program (the tray's quit, a termination signal): a paste still waiting for its
// window finishes at once (no Return, the user's texts back), and what the program's selections
// hold is handed to a running clipboard manager, so that it outlives the program. Returns within
// about `ms` milliseconds; later pastes are refused.
void end_pastes(unsigned ms);

}  // namespace zirv
