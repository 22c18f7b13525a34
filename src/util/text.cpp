/*
 * Walks UTF-8 text one character at a time and builds trimming, counting, cutting, checking and
 * repair on that walk. A single decoder judges every byte, so the functions that read text agree
 * on where a character or a broken sequence begins and ends. The decoder always advances by at
 * least one byte, which is what ends their loops.
 */
#include "util/text.h"

namespace zirv {
namespace {

// Lies above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the character at `i`. Returns its length in bytes; for bytes that are not valid UTF-8
// the length of the maximal invalid subpart (at least 1) and cp = kInvalid.
size_t decode_at(std::string_view s, size_t i, char32_t& cp) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative numbers.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after
        // ED) and values above U+10FFFF (after F4), so the finished value needs no range check.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        cp = kInvalid;
        return 1;
    }
    size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
        // Each continuation byte adds six bits: E3 81 82 goes 0x3, 0xC1, 0x3042.
        value = (value << 6) | (b & 0x3F);
    }
    // k counts the bytes accepted so far and leaves out the one that failed, which may start a
    // valid character. E3 81 41 returns 2, and the 41 is then decoded as "A".
    if (k <= need) {
        cp = kInvalid;
        return k;
    }
    cp = value;
    return need + 1;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim_unicode(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        size_t n = decode_at(text, begin, cp);
        if (cp == kInvalid || !is_unicode_space(cp)) break;
        begin += n;
    }
    // From the end: find the last character that is not white space by walking forward once,
    // so that invalid sequences are judged exactly as when decoding from the front.
    size_t end = begin, i = begin;
    // `end` moves only past characters that are kept: " a b " has begin 1 and end 4, giving "a b".
    // For blank text begin is already the size, so the result is empty.
    while (i < text.size()) {
        char32_t cp;
        size_t n = decode_at(text, i, cp);
        i += n;
        if (cp == kInvalid || !is_unicode_space(cp)) end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        size_t n = decode_at(text, i, cp);
        if (cp == kInvalid || !is_unicode_space(cp)) return false;
        i += n;
    }
    return true;
}

size_t count_code_points(std::string_view text) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) {
        char32_t cp;
        i += decode_at(text, i, cp);
    }
    return count;
}

std::string first_code_points(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < text.size() && count < n; ++count) {
        char32_t cp;
        i += decode_at(text, i, cp);
    }
    return std::string(text.substr(0, i));
}

// Does not check cp, so surrogates or kInvalid would be written as malformed bytes. U+3042 becomes
// E3 81 82.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first estimate: one invalid byte grows to three, so the result can be longer than the
    // input.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        size_t n = decode_at(bytes, i, cp);
        if (cp == kInvalid)
            out.append("\xEF\xBF\xBD");
        else
            out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        i += decode_at(bytes, i, cp);
        if (cp == kInvalid) return false;
    }
    return true;
}

}  // namespace zirv
