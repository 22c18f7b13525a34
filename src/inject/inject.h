// Text injection: puts dictated text into the focused window the way a user would (clipboard plus
// the paste chord), and names the foreground application. The platform side (clipboard, key
// simulation, foreground process) sits behind InjectPlatform; the order, the waits and the texts
// live here.
#pragma once

#include <cstdint>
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
// The longest wait, counted from the chord, for the target to fetch the pasted text before the
// Enter key and the restore go ahead without it. A window may read the selection only once it gets
// round to the paste keys; one busy for seconds still gets the dictation, and one that never
// reads it holds up neither the next paste nor the user's clipboard for long.
inline constexpr unsigned kPasteFetchLimitMs = 5000;
inline constexpr unsigned kRestoreBackoffStepMs = 60;
inline constexpr int kRestoreAttempts = 10;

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

    // A paste into the window that has the focus now begins; it ends with the next call.
    virtual void begin_paste() {}
    // Waits at most `ms` until the program of that window has fetched the text of a selection
    // this process set since begin_paste(); true once it has. A platform that cannot see its
    // selections being read answers true at once, and the fixed waits alone hold.
    virtual bool wait_paste_fetched(unsigned ms) {
        (void)ms;
        return true;
    }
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
// the previous clipboard text back. Return and the restore wait until the target has fetched the
// text (at most kPasteFetchLimitMs after the chord), never less than their fixed waits. A terminal whose chord reads another selection gets the text
// there as well, and that selection's previous text back on the same terms. Success means the text was placed and the whole chord was
// sent. Pastes of the whole process run one at a time, so two overlapping dictations never take
// each other's text for the user's clipboard.
Status paste_text(InjectPlatform& platform, std::string_view text, bool restore_clipboard, bool auto_enter);

// The same on the platform's own desktop (defined by the platform library, zirv_inject_linux).
InjectPlatform& desktop_inject_platform();
std::string foreground_app_name();
Status paste_text(std::string_view text, bool restore_clipboard, bool auto_enter);

}  // namespace zirv
