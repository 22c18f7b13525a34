// The strict reader's syntax: values, error texts and positions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.h"

namespace zirv::json {
namespace {

struct ErrorCase {
    std::string text;
    std::string error;
};

// When input runs out, the position is that of the last character taken: [1,2 has four characters,
// so column 4, and empty text gives column 0. An unwanted character is reported at its own column,
// as the 2 in [1 2] at column 4. A newline starts the column count again.
TEST(Parse, SyntaxErrorsGiveReaderTextsWithPosition) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t ", "EOF while parsing a value at line 2 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nulx", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1:1}", "key must be a string at line 1 column 2"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"[] x", "trailing characters at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        // Lines count from 1, columns count characters (not bytes) from the line's start.
        {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
        {"[\"日本\" x]", "expected `,` or `]` at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// The 128th open level is the one refused, so 127 nested containers are the deepest that parse,
// for arrays and objects alike.
TEST(Parse, NestingBudgetIs128Levels) {
    // Objects need a middle, since a key must have a value: two levels around null give
    // {"a":{"a":null}}. Arrays can nest around nothing.
    auto nest = [](int n, std::string open, std::string close, std::string middle = "") {
        std::string s;
        for (int i = 0; i < n; ++i) s += open;
        s += middle;
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(parse(nest(127, "[", "]")).ok());
    auto r = parse(nest(128, "[", "]"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
    EXPECT_TRUE(parse(nest(127, "{\"a\":", "}", "null")).ok());
    auto o = parse(nest(128, "{\"a\":", "}", "null"));
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "recursion limit exceeded at line 1 column 636");  // 127 * 5 + 1
    // The budget is returned when a level closes: many shallow siblings are fine.
    std::string wide = "[";
    // Each sibling opens two levels and closes them, so the depth stays at 3 or less while 600
    // levels are opened in all; a counter that was not lowered on closing would run out.
    for (int i = 0; i < 300; ++i) wide += (i ? ",[[]]" : "[[]]");
    EXPECT_TRUE(parse(wide + "]").ok());
}

TEST(Parse, ValuesAndNumbers) {
    auto v = parse(" {\"s\":\"\\u00e9\\ud83d\\ude00\\/\\n\\\"\",\"t\":true,\"n\":null,\"a\":[],\"k\":\"x\",\"k\":\"y\"} ");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ((*v)["s"], "é😀/\n\"");
    EXPECT_EQ((*v)["t"], true);
    EXPECT_TRUE((*v)["n"].is_null());
    EXPECT_TRUE((*v)["a"].is_array());
    EXPECT_EQ((*v)["k"], "y") << "a repeated key in a generic object keeps the last value";

    // ASSERT macros need a function that returns void, so a failed parse is recorded with EXPECT
    // and a null value is returned.
    auto num = [](const char* t) {
        auto r = parse(t);
        EXPECT_TRUE(r.ok()) << t;
        return r.ok() ? *r : nlohmann::json();
    };
    EXPECT_TRUE(num("18446744073709551615").is_number_unsigned());
    EXPECT_EQ(num("18446744073709551615").get<uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(num("-9223372036854775808").get<int64_t>(), INT64_MIN);
    // One above the largest unsigned 64-bit integer is kept as a floating-point number instead of
    // failing.
    EXPECT_TRUE(num("18446744073709551616").is_number_float());
    // An integer cannot carry the sign of zero, so -0 becomes a double; signbit is needed because
    // -0.0 compares equal to 0.0.
    EXPECT_TRUE(num("-0").is_number_float());
    EXPECT_TRUE(std::signbit(num("-0").get<double>()));
    EXPECT_DOUBLE_EQ(num("1.5E3").get<double>(), 1500.0);
    EXPECT_DOUBLE_EQ(num("-2.5e-1").get<double>(), -0.25);
    EXPECT_EQ(num("1e-400").get<double>(), 0.0) << "too small is zero, not an error";
    EXPECT_EQ(num("-12").get<int64_t>(), -12);
}

}  // namespace
}  // namespace zirv::json
