// The test display's CLIPBOARD and PRIMARY selections through xclip, as another program would use
// them.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace zirv::test {

// The selection ("clipboard" or "primary") as xclip reads it for `target`; empty when it cannot
// be read.
inline std::optional<std::string> xclip_get_selection(const std::string& selection,
                                                      const std::string& target = "UTF8_STRING") {
    const std::string cmd = "timeout 10 xclip -selection " + selection + " -t '" + target + "' -o 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

// Makes xclip the owner of the selection with `text` (xclip keeps serving it in the background
// until another program takes the selection) and waits until it serves it.
inline bool xclip_put_selection(const std::string& selection, const std::string& text) {
    // Its output goes nowhere: the background owner must not hold the test runner's pipes open.
    FILE* p = ::popen(("xclip -selection " + selection + " -i >/dev/null 2>&1").c_str(), "w");
    if (!p) return false;
    std::fwrite(text.data(), 1, text.size(), p);
    if (::pclose(p) != 0) return false;
    // xclip's background process takes the selection a moment after its parent has returned.
    for (int i = 0; i < 200; ++i) {
        if (xclip_get_selection(selection) == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::optional<std::string> xclip_get(const std::string& target = "UTF8_STRING") {
    return xclip_get_selection("clipboard", target);
}

inline bool xclip_put(const std::string& text) { return xclip_put_selection("clipboard", text); }

}  // namespace zirv::test
