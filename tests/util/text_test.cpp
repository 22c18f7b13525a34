/*
 * Checks the text helpers on UTF-8 strings: trimming and the blank test, counting and cutting by
 * code point, and replacing or detecting invalid bytes. The trimming and replacement tests loop
 * over tables of input and expected output; the others assert directly. Malformed bytes appear in
 * every group.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/text.h"

namespace zirv {
namespace {

// A std::string, so that table rows can join several with +, which two literals could not do.
const std::string kFFFD = "\xEF\xBF\xBD";

// Shared with the lossy_utf8 table; `name` is printed when a row fails.
struct TrimCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(TrimUnicode, RemovesWhiteSpaceAtBothEndsOnly) {
    const TrimCase cases[] = {
        {"ascii", " \t\r\n abc \n", "abc"},
        {"ideographic space", "\u3000\u3000テスト\u3000", "テスト"},
        {"nbsp, nel, line separator", "\u00A0\u0085x\u2028\u2029", "x"},
        {"en quad to hair space, narrow nbsp, math space", "\u2000\u200A\u202F\u205Fy\u1680", "y"},
        {"inner spaces kept", " a \u3000 b ", "a \u3000 b"},
        {"zero width space is not White_Space", "\u200Bz\u200B", "\u200Bz\u200B"},
        {"only spaces", " \u3000\t", ""},
        {"empty", "", ""},
        {"invalid bytes are never trimmed", " \xFF \xC3", "\xFF \xC3"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.name;
}

TEST(IsBlank, TrueOnlyForWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \u3000\n\t"));
    EXPECT_FALSE(is_blank(" a "));
    EXPECT_FALSE(is_blank("\u200B"));
    EXPECT_FALSE(is_blank("\xFF"));
}

TEST(CodePoints, CountsAndCutsByCharacterNotByte) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("abc"), 3u);
    EXPECT_EQ(count_code_points("日本語"), 3u);          // 9 bytes
    EXPECT_EQ(count_code_points("a😀b"), 3u);            // 4-byte character
    // The literal is split because b is a hex digit and would otherwise join the \x81 escape.
    EXPECT_EQ(count_code_points("a\xE3\x81" "b"), 3u);   // truncated sequence counts once
    EXPECT_EQ(first_code_points("日本語テキスト", 3), "日本語");
    EXPECT_EQ(first_code_points("a😀b", 2), "a😀");
    EXPECT_EQ(first_code_points("ab", 5), "ab");
    EXPECT_EQ(first_code_points("ab", 0), "");
}

TEST(LossyUtf8, OneReplacementPerMaximalInvalidSequence) {
    // A sequence ends at the first byte that cannot continue it. In E3 81 E3 81 82 the second E3
    // cuts off the first two bytes, giving one replacement, and the last three decode normally.
    // After ED only 80 to 9F may follow, so ED A0 80 gives three.
    const TrimCase cases[] = {
        {"valid text unchanged", "日本語 abc 😀", "日本語 abc 😀"},
        {"lone continuation bytes: one each", "\x80\x80", kFFFD + kFFFD},
        {"truncated 3-byte sequence is one", "a\xE3\x81z", "a" + kFFFD + "z"},
        {"truncated 4-byte sequence is one", "\xF0\x9F\x98", kFFFD},
        {"overlong 2-byte lead: each byte", "\xC0\xAF", kFFFD + kFFFD},
        {"E0 with a byte below A0: lead alone", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
        {"surrogate ED A0 80: each byte", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"F5 and FF", "\xF5\xFF", kFFFD + kFFFD},
        {"invalid then valid", "\xE3\x81\xE3\x81\x82", kFFFD + "\xE3\x81\x82"},
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.name;
    EXPECT_TRUE(is_valid_utf8("日本語😀"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

}  // namespace
}  // namespace zirv
