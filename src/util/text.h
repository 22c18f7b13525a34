// Unicode helpers for UTF-8 text: trimming by the White_Space property, code-point counts and
// cuts, and lossy decoding of byte strings that may not be valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zirv {

// True for the code points with the Unicode White_Space property (U+3000 included).
bool is_unicode_space(char32_t cp);

// Removes White_Space characters at both ends. Bytes that are not valid UTF-8 are never trimmed.
std::string trim_unicode(std::string_view text);

// True when the text is empty or holds White_Space characters only.
bool is_blank(std::string_view text);

// Number of code points; each maximal invalid byte sequence counts as one (as lossy_utf8 would
// turn it into one U+FFFD).
size_t count_code_points(std::string_view text);

// The first `n` code points of the text (the whole text when it is shorter); never splits a
// multi-byte character.
std::string first_code_points(std::string_view text, size_t n);

// Valid UTF-8 unchanged; every maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

}  // namespace zirv
