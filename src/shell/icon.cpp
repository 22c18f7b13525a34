#include <cstdint>
#include <cstring>

#include "shell/app_config.h"

namespace zirv::shell {

std::string_view embedded_icon_ico();  // generated from icons/icon.ico

namespace {

uint32_t le(std::string_view s, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

}  // namespace

// The first image of an icon file whose images are stored as PNG; empty when the file is not one.
std::string_view first_ico_image(std::string_view ico) {
    if (ico.size() < 22 || le(ico, 0, 2) != 0 || le(ico, 2, 2) != 1 || le(ico, 4, 2) == 0) return {};
    uint32_t size = le(ico, 6 + 8, 4), offset = le(ico, 6 + 12, 4);
    if (offset > ico.size() || size > ico.size() - offset) return {};
    std::string_view img = ico.substr(offset, size);
    if (img.size() < 8 || std::memcmp(img.data(), "\x89PNG", 4) != 0) return {};
    return img;
}

std::string_view embedded_icon_png() { return first_ico_image(embedded_icon_ico()); }

}  // namespace zirv::shell
