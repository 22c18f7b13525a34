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
    current,  // our entry, starting this program
    other,    // an entry under our name with other content (a moved program, a hand edit)
};

// $XDG_CONFIG_HOME/autostart/ZIRV.desktop, or ~/.config/autostart/ZIRV.desktop when
// XDG_CONFIG_HOME is unset, empty or relative.
Result<std::filesystem::path> autostart_entry_path();

// The entry's text for `program`, whose Exec line starts it with the one argument --autostart.
std::string autostart_entry_text(const std::filesystem::path& program);

// One argument quoted for an Exec line: in double quotes with ", `, $ and \ escaped, % doubled,
// then escaped as a desktop-entry string value (\ → \\, line breaks and tabs as \n, \r, \t).
std::string desktop_exec_quote(std::string_view arg);

// The three operations on the registration, for `program` (default: this running program).
Result<AutostartState> autostart_state(const std::filesystem::path& entry,
                                       const std::filesystem::path& program);
Status enable_autostart(const std::filesystem::path& entry, const std::filesystem::path& program);
Status disable_autostart(const std::filesystem::path& entry);

// Brings the registration in line with `wanted`. Never fails to its caller: a failed read is
// logged and the change tried anyway; a failed change is logged and recorded as a recent event.
// Writes nothing when the registration already matches.
void sync_autostart(bool wanted);

}  // namespace zirv
