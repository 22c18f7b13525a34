// The test display's CLIPBOARD through xclip, as another program would use it.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace zirv::test {

inline std::optional<std::string> xclip_get(const std::string& target = "UTF8_STRING");

// Makes xclip the clipboard owner with `text` (xclip keeps serving it in the background until
// another program takes the clipboard) and waits until it serves it.
inline bool xclip_put(const std::string& text) {
    // Its output goes nowhere: the background owner must not hold the test runner's pipes open.
    FILE* p = ::popen("xclip -selection clipboard -i >/dev/null 2>&1", "w");
    if (!p) return false;
    std::fwrite(text.data(), 1, text.size(), p);
    if (::pclose(p) != 0) return false;
    // xclip's background process takes the clipboard a moment after its parent has returned.
    for (int i = 0; i < 200; ++i) {
        if (xclip_get() == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The clipboard as xclip reads it for `target`; empty when it cannot be read.
inline std::optional<std::string> xclip_get(const std::string& target) {
    const std::string cmd = "timeout 10 xclip -selection clipboard -t '" + target + "' -o 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

}  // namespace zirv::test
