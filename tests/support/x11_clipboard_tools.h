// The test display's CLIPBOARD through xclip, as another program would use it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace zirv::test {

// Makes xclip the clipboard owner with `text` (xclip keeps serving it in the background until
// another program takes the clipboard). `target` is the type it offers.
inline bool xclip_put(const std::string& text, const std::string& target = "UTF8_STRING") {
    // Its output goes nowhere: the background owner must not hold the test runner's pipes open.
    const std::string cmd = "xclip -selection clipboard -t '" + target + "' -i >/dev/null 2>&1";
    FILE* p = ::popen(cmd.c_str(), "w");
    if (!p) return false;
    std::fwrite(text.data(), 1, text.size(), p);
    return ::pclose(p) == 0;
}

// The clipboard as xclip reads it for `target`; empty when it cannot be read.
inline std::optional<std::string> xclip_get(const std::string& target = "UTF8_STRING") {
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
