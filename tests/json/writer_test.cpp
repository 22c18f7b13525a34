/*
 * Checks the text written by to_compact and to_pretty: which characters are escaped, how objects
 * and arrays are laid out, and that an ordered value keeps its insertion order while a generic one
 * is sorted by key.
 */
#include <gtest/gtest.h>

#include "json/writer.h"

namespace zirv::json {
namespace {

TEST(Writer, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string in, out;
    };
    // The explicit length keeps the NUL row from becoming an empty string. Bytes that are not
    // UTF-8, such as 0xFF, are replaced by U+FFFD instead of failing.
    const Case cases[] = {
        {"a\nb\"c", "\"a\\nb\\\"c\""},
        {"tab\there", "\"tab\\there\""},
        {std::string("\x01", 1), "\"\\u0001\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x1f", "\"\\u001f\""},
        {"\b\f\r", "\"\\b\\f\\r\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"日本語/テキスト", "\"日本語/テキスト\""},
        {"\x7f", "\"\x7f\""},
        {"bad\xff", "\"bad\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // ordered_json and json are distinct types, so both must give the same escapes.
        EXPECT_EQ(to_compact(nlohmann::ordered_json(c.in)), c.out);
        EXPECT_EQ(to_compact(nlohmann::json(c.in)), c.out);
    }
}

TEST(Writer, KeyOrderAndLayout) {
    nlohmann::ordered_json rec;
    rec["b"] = 1;
    rec["a"] = nlohmann::ordered_json::array({true, "x"});
    rec["c"] = nlohmann::ordered_json::object();
    rec["d"] = nlohmann::ordered_json::array();
    EXPECT_EQ(to_compact(rec), "{\"b\":1,\"a\":[true,\"x\"],\"c\":{},\"d\":[]}");
    EXPECT_EQ(to_pretty(rec),
              "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": []\n}");

    // Generic objects: keys in ascending byte order (upper case before lower case, UTF-8 last).
    nlohmann::json generic;
    generic["é"] = 1;
    generic["b"] = 2;
    generic["B"] = 3;
    generic["a"] = 4;
    EXPECT_EQ(to_compact(generic), "{\"B\":3,\"a\":4,\"b\":2,\"é\":1}");
}

}  // namespace
}  // namespace zirv::json
