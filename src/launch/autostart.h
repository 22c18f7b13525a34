// Login start: an XDG autostart entry that runs the installed program with --autostart when the
// user logs in. The entry file is the only state; it is read every time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv {

enum class AutostartState {
    absent,   // no entry
    current,  // our entry, starting this program (whether or not the desktop switched it off)
    other,    // an entry under our name with other content (a moved program, a hand edit)
};

// $XDG_CONFIG_HOME/autostart/ZIRV.desktop, or ~/.config/autostart/ZIRV.desktop when
// XDG_CONFIG_HOME is unset, empty or relative.
Result<std::filesystem::path> autostart_entry_path();

// The program a login entry should start, for the path /proc/self/exe reads (`exe`): in an
// install layout (<root>/versions/<version>/zirv with the link <root>/current) always
// <root>/current/zirv, whatever became of this version's folder; otherwise `exe` without the
// kernel's " (deleted)" mark. Fails when that program does not exist.
Result<std::filesystem::path> login_start_program(const std::filesystem::path& exe);

// The entry's text for `program`, whose Exec line starts it with the one argument --autostart.
std::string autostart_entry_text(const std::filesystem::path& program);

// One argument quoted for an Exec line: in double quotes with ", `, $ and \ escaped, % doubled,
// then escaped as a desktop-entry string value (\ → \\, line breaks and tabs as \n, \r, \t).
std::string desktop_exec_quote(std::string_view arg);

// Whether two entries differ at most by the keys with which a desktop's start-up settings switch
// an entry off (Hidden, X-GNOME-Autostart-enabled) and by blank lines or trailing blanks.
bool same_entry_but_desktop_switches(std::string_view a, std::string_view b);

// `ours` with the desktop's switches as `previous` had them (added or replacing ours).
std::string entry_text_keeping_switches(std::string_view ours, std::string_view previous);

// The three operations on the registration, for `program` (default: this running program).
// Enabling over an existing entry keeps the desktop's switches it carries.
Result<AutostartState> autostart_state(const std::filesystem::path& entry,
                                       const std::filesystem::path& program);
Status enable_autostart(const std::filesystem::path& entry, const std::filesystem::path& program);
Status disable_autostart(const std::filesystem::path& entry);

// Brings the registration in line with `wanted`. A failed read is logged and the change tried
// anyway; a failed change is logged and recorded as a recent event, and its text (as recorded:
// "autostart: 変更に失敗 " and the cause) returned, for callers that report it further. Writes
// nothing when the registration already matches.
Status sync_autostart(bool wanted);

}  // namespace zirv
