#include "hotkey/key_source.h"

namespace zirv {

uint32_t vk_from_keysym(uint32_t ks) {
    // Letters (either case) and digits share their ASCII codes with the virtual keys.
    if (ks >= 'a' && ks <= 'z') return ks - 'a' + 'A';
    if (ks >= 'A' && ks <= 'Z') return ks;
    if (ks >= '0' && ks <= '9') return ks;
    if (ks >= 0xFFBE && ks <= 0xFFD5) return 0x70 + (ks - 0xFFBE);  // F1..F24
    if (ks >= 0xFFB0 && ks <= 0xFFB9) return 0x60 + (ks - 0xFFB0);  // keypad 0..9
    switch (ks) {
        case 0xFF08: return 0x08;  // BackSpace
        case 0xFF09: return 0x09;  // Tab
        case 0xFE20: return 0x09;  // ISO_Left_Tab
        case 0xFF0D: return 0x0D;  // Return
        case 0xFF8D: return 0x0D;  // KP_Enter
        case 0xFF13: return 0x13;  // Pause
        case 0xFFE5: return 0x14;  // Caps_Lock
        case 0xFF1B: return 0x1B;  // Escape
        case 0x0020: return 0x20;  // space
        case 0xFF55: return 0x21;  // Prior
        case 0xFF56: return 0x22;  // Next
        case 0xFF57: return 0x23;  // End
        case 0xFF50: return 0x24;  // Home
        case 0xFF51: return 0x25;  // Left
        case 0xFF52: return 0x26;  // Up
        case 0xFF53: return 0x27;  // Right
        case 0xFF54: return 0x28;  // Down
        case 0xFF61: return 0x2C;  // Print
        case 0xFF63: return 0x2D;  // Insert
        case 0xFFFF: return 0x2E;  // Delete
        case 0xFFEB: return 0x5B;  // Super_L
        case 0xFFEC: return 0x5C;  // Super_R
        case 0xFF67: return 0x5D;  // Menu
        case 0xFFAA: return 0x6A;  // KP_Multiply
        case 0xFFAB: return 0x6B;  // KP_Add
        case 0xFFAC: return 0x6C;  // KP_Separator
        case 0xFFAD: return 0x6D;  // KP_Subtract
        case 0xFFAE: return 0x6E;  // KP_Decimal
        case 0xFFAF: return 0x6F;  // KP_Divide
        case 0xFF7F: return 0x90;  // Num_Lock
        case 0xFF14: return 0x91;  // Scroll_Lock
        case 0xFFE1: return 0xA0;  // Shift_L
        case 0xFFE2: return 0xA1;  // Shift_R
        case 0xFFE3: return 0xA2;  // Control_L
        case 0xFFE4: return 0xA3;  // Control_R
        case 0xFFE9: return 0xA4;  // Alt_L
        case 0xFFE7: return 0xA4;  // Meta_L (the left Alt key on some maps)
        case 0xFFEA: return 0xA5;  // Alt_R
        case 0xFFE8: return 0xA5;  // Meta_R
        case 0xFE03: return 0xA5;  // ISO_Level3_Shift (AltGr)
        case 0x003B: return 0xBA;  // semicolon
        case 0x003D: return 0xBB;  // equal
        case 0x002C: return 0xBC;  // comma
        case 0x002D: return 0xBD;  // minus
        case 0x002E: return 0xBE;  // period
        case 0x002F: return 0xBF;  // slash
        case 0x0060: return 0xC0;  // grave
        case 0x005B: return 0xDB;  // bracketleft
        case 0x005C: return 0xDC;  // backslash
        case 0x005D: return 0xDD;  // bracketright
        case 0x0027: return 0xDE;  // apostrophe
        default: return 0;
    }
}

}  // namespace zirv
