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
inline constexpr unsigned kPasteReadQuietMs = 140;
// How long the program of a window that has not read its paste by the bound (or before the next
// paste began) keeps getting the dictation when it reads at last, while every other program gets
// what the selection holds again.
inline constexpr unsigned kLateReaderMs = 60000;
inline constexpr unsigned kRestoreBackoffStepMs = 60;
inline constexpr int kRestoreAttempts = 10;

// What became of a paste's text by the end of the wait for its window to read it.
enum class PasteRead {
    Read,        // the window's program read it and then went quiet
    Superseded,  // a later paste began first
    Lost,        // another program took every selection the paste set before the window read it
    Unread,      // the bound passed
};

class ClipboardAccess {
public:
    virtual ~ClipboardAccess() = default;
    // The clipboard's text; empty when there is none or it cannot be read.
    virtual std::optional<std::string> read_text() = 0;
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

    // Paste number `paste` of `text` into the window that has the focus now begins; it lasts
    // until the next one begins. Pastes begin one at a time, with increasing numbers.
    virtual void begin_paste(uint64_t paste, std::string_view text) {
        (void)paste;
        (void)text;
    }
    // Waits at most `ms` until the program of the paste's window has read the text of a selection
    // the paste set and then asked nothing more of those selections for `quiet_ms`. A platform
    // that cannot see its selections being read answers Read at once, and the fixed waits alone
    // hold. On X11, a window that has not read the text by then keeps getting it for
    // kLateReaderMs when it reads at last.
    virtual PasteRead wait_paste_read(uint64_t paste, unsigned ms, unsigned quiet_ms) {
        (void)paste;
        (void)ms;
        (void)quiet_ms;
        return PasteRead::Read;
    }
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
// the previous clipboard text back. Returns once the chord is sent: Return and the restore follow
// through the platform's finish_paste, once the target has read the text (never earlier than their
// fixed waits, at most kPasteFetchLimitMs after the chord); a target that has not read it gets no
// Return. A terminal whose chord reads another selection gets the text there as well, and that
// selection's previous text back on the same terms. A selection that another program has taken
// meanwhile with a text of its own is left to it. Success means the text was placed and the whole
// chord was sent. Pastes start one at a time; one that starts while an earlier one still waits
// takes that one's place, and the user's saved texts with it, so what comes back in the end is
// the user's own text.
Status paste_text(InjectPlatform& platform, std::string_view text, bool restore_clipboard, bool auto_enter);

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
