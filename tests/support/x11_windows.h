// Finding and focusing other programs' windows on the test display, through xdotool.
#pragma once

#include <cstdio>
#include <string>

namespace zirv::test {

// What a shell command prints, without the line feeds and blanks at its end.
inline std::string command_output(const std::string& cmd) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The id of the first visible window titled exactly `title`; "" while there is none.
inline std::string visible_window_titled(const std::string& title) {
    return command_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n 1");
}

// Asks for the keyboard focus for window `id`; true when it has it.
inline bool focus_window(const std::string& id) {
    (void)command_output("timeout 5 xdotool windowfocus --sync " + id + " 2>/dev/null");
    return command_output("xdotool getwindowfocus 2>/dev/null") == id;
}

}  // namespace zirv::test
