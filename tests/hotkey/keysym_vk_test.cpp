#include <gtest/gtest.h>

#include "hotkey/key_source.h"

namespace zirv {
namespace {

TEST(VkFromKeysym, KeysOfTheHotkeyTableAndCommonKeys) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0xFFEA, 0xA5},  // Alt_R
        {0xFE03, 0xA5},  // AltGr
        {0xFFE9, 0xA4},  // Alt_L
        {0xFFE4, 0xA3},  // Control_R
        {0xFFE3, 0xA2},  // Control_L
        {0xFFE2, 0xA1},  // Shift_R
        {0xFFE1, 0xA0},  // Shift_L
        {0xFFEB, 0x5B},  // Super_L
        {0xFFEC, 0x5C},  // Super_R
        {0xFFE5, 0x14},  // Caps_Lock
        {0xFFBE, 0x70},  // F1
        {0xFFC2, 0x74},  // F5
        {0xFFC9, 0x7B},  // F12
        {0xFF1B, 0x1B},  // Escape
        {0xFF0D, 0x0D},  // Return
        {'v', 'V'},
        {'V', 'V'},
        {'7', '7'},
        {0xFFB3, 0x63},  // KP_3
        {0x2C, 0xBC},    // comma
        {0x0, 0},
        {0x04A2, 0},     // a kana keysym: no virtual key
        {0x1000041, 0},  // a Unicode keysym
    };
    for (const auto& [sym, vk] : cases) EXPECT_EQ(vk_from_keysym(sym), vk) << std::hex << sym;
}

}  // namespace
}  // namespace zirv
