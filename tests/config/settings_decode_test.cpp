// Decoding settings from the file's text and from the update_settings argument.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/settings.h"

namespace zirv {
namespace {

// Depth 2 gives [[]].
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Depth 2 gives {"k":{"k":0}}; the 0 is needed because the innermost key must have a value.
std::string nested_objects(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{\"k\":";
    s += "0";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
}

// Rejected texts, compared with the whole message including its position. Both layers are covered:
// broken JSON syntax, and valid JSON whose values do not fit the record.
TEST(SettingsFromText, ErrorTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n\t", "EOF while parsing a value at line 2 column 1"},
        {"{\"hotkey\":\"a\",\"hotkey\":\"b\"}", "duplicate field `hotkey` at line 1 column 22"},
        {"{\"ai\":{\"presets\":[{\"id\":\"a\",\"name\":\"b\"}]}}", "missing field `prompt` at line 1 column 39"},
        {"{\"ai\":{\"presets\":[{}]}}", "missing field `id` at line 1 column 20"},
        {"{\"ai\":{\"presets\":[[\"a\",\"b\"]]}}",
         "invalid length 2, expected struct AiPreset with 3 elements at line 1 column 27"},
        {"{\"ai\":{\"presets\":[[]]}}",
         "invalid length 0, expected struct AiPreset with 3 elements at line 1 column 20"},
        {"{\"ai\":{\"presets\":[[\"a\",\"b\",\"c\",\"d\"]]}}", "trailing characters at line 1 column 32"},
        {"{\"replacements\":[[\"a\",\"b\",false,\"x\"]]}", "trailing characters at line 1 column 33"},
        {"[\"a\",\"b\",\"c\",\"d\",\"e\",false,\"t\",\"u\",true,false,true,{},[],\"extra\"]",
         "trailing characters at line 1 column 58"},
        {"{\"hotkey\":null}", "invalid type: null, expected a string at line 1 column 14"},
        {"{\"hotkey\":5}", "invalid type: integer `5`, expected a string at line 1 column 11"},
        {"{\"launch_at_login\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
        {"{\"launch_at_login\":\"true\"}",
         "invalid type: string \"true\", expected a boolean at line 1 column 25"},
        {"{\"launch_at_login\":null}", "invalid type: null, expected a boolean at line 1 column 23"},
        {"{\"sound_feedback\":0.0}", "invalid type: floating point `0.0`, expected a boolean at line 1 column 21"},
        {"{\"replacements\":null}", "invalid type: null, expected a sequence at line 1 column 20"},
        {"{\"replacements\":{}}", "invalid type: map, expected a sequence at line 1 column 16"},
        {"{\"replacements\":[5]}", "invalid type: integer `5`, expected struct Replacement at line 1 column 18"},
        {"{\"ai\":null}", "invalid type: null, expected struct AiSettings at line 1 column 10"},
        {"{\"ai\":\"on\"}", "invalid type: string \"on\", expected struct AiSettings at line 1 column 10"},
        {"{\"ai\":[true,5]}", "invalid type: integer `5`, expected a string at line 1 column 13"},
        {"{\"ai\":{\"presets\":null}}", "invalid type: null, expected a sequence at line 1 column 21"},
        {"{\"ai\":{\"presets\":[\"tidy\"]}}",
         "invalid type: string \"tidy\", expected struct AiPreset at line 1 column 24"},
        {"\"text\"", "invalid type: string \"text\", expected struct Settings at line 1 column 6"},
        {"null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{\"hotkey\":\"x\",}", "trailing comma at line 1 column 15"},
        {"{\"hotkey\":\"x\"} // note", "trailing characters at line 1 column 16"},
        {"{/* note */}", "key must be a string at line 1 column 2"},
        {"{hotkey:\"x\"}", "key must be a string at line 1 column 2"},
        {"{\"hotkey\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {"{\n  \"hotkey\": \"F9\",\n  \"mode\" \"toggle\"\n}", "expected `:` at line 3 column 10"},
        // A wrong record inside an unknown key is not looked at, but its syntax is.
        {"{\"x\":{\"hotkey\":null},\"y\":[1 2]}", "expected `,` or `]` at line 1 column 29"},
    };
    for (const auto& c : cases) {
        auto r = settings_from_text(c.text);
        // error() is read only after a failure is certain. An accepted text ends the test here,
        // while a differing message lets the remaining rows run.
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// Accepted texts. Each row states only how its result differs from the default record, so a field
// that the text leaves out must come back with its default value.
TEST(SettingsFromText, RecordsFromObjectsArraysAndDefaults) {
    struct Case {
        std::string text;
        std::function<void(Settings&)> change;  // applied to the default record to get the expected one
    };
    const Case cases[] = {
        {"{}", [](Settings&) {}},
        {"[]", [](Settings&) {}},
        {" \r\n{ } \n", [](Settings&) {}},
        {"{\"ai\":{}}", [](Settings&) {}},
        {"{\"ai\":[]}", [](Settings&) {}},
        {"{\"ai\":{\"presets\":[]}}", [](Settings& s) { s.ai.presets.clear(); }},
        {"{\"ai\":{\"enabled\":true}}", [](Settings& s) { s.ai.enabled = true; }},
        {"[\"F9\"]", [](Settings& s) { s.hotkey = "F9"; }},
        {"[\"F9\",\"toggle\"]", [](Settings& s) { s.hotkey = "F9", s.mode = "toggle"; }},
        {"{\"replacements\":[{\"from\":\"a\"},{},[],[\"x\",\"y\",false],[\"p\"]]}",
         [](Settings& s) {
             // A replacement has no required field: {} and [] both give empty texts with enabled
             // true, and ["p"] sets only `from`.
             s.replacements = {{"a", "", true}, {"", "", true}, {"", "", true}, {"x", "y", false}, {"p", "", true}};
         }},
        {"{\"ai\":{\"presets\":[[\"i\",\"n\",\"p\"],{\"prompt\":\"q\",\"name\":\"m\",\"id\":\"j\",\"x\":1}]}}",
         [](Settings& s) { s.ai.presets = {{"i", "n", "p"}, {"j", "m", "q"}}; }},
        {"{\"HotKey\":\"F1\",\"hotKey\":\"F2\",\"launchAtLogin\":true}", [](Settings&) {}},
        {"{\"h\\u006ftkey\":\"F2\"}", [](Settings& s) { s.hotkey = "F2"; }},
        {"{\"x\":" + nested_arrays(500) + ",\"hotkey\":\"F3\",\"y\":" + nested_objects(500) + "}",
         [](Settings& s) { s.hotkey = "F3"; }},
        {"{\"x\":[null,true,-1.5e3,\"s\\n\",{\"a\":[]}],\"model\":\"base\"}", [](Settings& s) { s.model = "base"; }},
        // Content is never checked.
        {"{\"mode\":\"weird\",\"language\":\"\",\"hotkey\":\"  F9 \",\"ai\":{\"provider\":\"nope\","
         "\"api_key\":\"enc:v1:00ff\",\"presets\":[[\"a\",\"1\",\"\"],[\"a\",\"1\",\"\"]]}}",
         [](Settings& s) {
             // Unknown names, an empty language, the blanks around F9 and two presets with the
             // same id come through as written.
             s.mode = "weird";
             s.language = "";
             s.hotkey = "  F9 ";
             s.ai.provider = "nope";
             s.ai.api_key = "enc:v1:00ff";
             s.ai.presets = {{"a", "1", ""}, {"a", "1", ""}};
         }},
    };
    for (const auto& c : cases) {
        auto r = settings_from_text(c.text);
        // The text is cut to 80 characters so that the row with the 500-level values does not
        // flood the failure message.
        ASSERT_TRUE(r.ok()) << c.text.substr(0, 80) << ": " << r.error();
        // Built anew for each row, so one row's change cannot leak into the next.
        Settings expected = default_settings();
        c.change(expected);
        EXPECT_EQ(*r, expected) << c.text.substr(0, 80);
    }
}

// Feeds the output of settings_json back into settings_from_text, so the writer and the reader
// must agree on names, value types and escapes.
TEST(SettingsFromText, RoundTripOfTheCompactForm) {
    Settings s;
    s.hotkey = "F9";
    // Newline, quotes, backslash and tab must be escaped in JSON, and they stand among multi-byte
    // characters.
    s.dictionary = "改行\nと\"引用\"と\\と\t";
    s.launch_at_login = true;
    s.ai.enabled = true;
    s.ai.api_key = "sk-テスト";
    // A new Settings already holds the four built-in presets, so this one is the fifth and the
    // whole list has to survive.
    s.ai.presets.push_back({"x", "名前", "指示"});
    s.replacements = {{"えー", "", true}, {"A", "B", false}};
    auto r = settings_from_text(settings_json(s));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, s);
}

// This path decodes JSON that is already parsed. Its messages therefore have no line or column and
// instead start with the argument and command names.
TEST(SettingsFromJson, ArgumentPath) {
    // The text must be valid JSON, since nlohmann's parse throws on a syntax error before
    // settings_from_json is reached. It is the whole argument object, in which the record sits
    // under "settings".
    auto decode = [](const std::string& args_text) {
        return settings_from_json("update_settings", "settings", nlohmann::json::parse(args_text));
    };
    const std::string prefix = "invalid args `settings` for command `update_settings`: ";
    struct Case {
        std::string args;
        std::string error;
    };
    // A missing "settings" key and a null one fail differently: the first names the missing key,
    // the second is a type error. Too many elements are reported here by total length, 4 for a
    // replacement and 14 for the record, where the text path says "trailing characters".
    const Case cases[] = {
        {"{}", prefix + "command update_settings missing required key settings"},
        {"{\"other\":{}}", prefix + "command update_settings missing required key settings"},
        {"{\"settings\":null}", prefix + "invalid type: null, expected struct Settings"},
        {"{\"settings\":\"x\"}", prefix + "invalid type: string \"x\", expected struct Settings"},
        {"{\"settings\":{\"launch_at_login\":1}}", prefix + "invalid type: integer `1`, expected a boolean"},
        {"{\"settings\":{\"launch_at_login\":\"true\"}}",
         prefix + "invalid type: string \"true\", expected a boolean"},
        {"{\"settings\":{\"replacements\":null}}", prefix + "invalid type: null, expected a sequence"},
        {"{\"settings\":{\"ai\":null}}", prefix + "invalid type: null, expected struct AiSettings"},
        {"{\"settings\":{\"replacements\":[[\"a\",\"b\",false,\"x\"]]}}",
         prefix + "invalid length 4, expected fewer elements in array"},
        {"{\"settings\":[\"a\",\"b\",\"c\",\"d\",\"e\",false,\"t\",\"u\",true,false,true,{},[],\"extra\"]}",
         prefix + "invalid length 14, expected fewer elements in array"},
        {"{\"settings\":{\"ai\":{\"presets\":[[\"a\",\"b\"]]}}}",
         prefix + "invalid length 2, expected struct AiPreset with 3 elements"},
        {"{\"settings\":{\"ai\":{\"presets\":[{\"id\":\"a\",\"name\":\"b\"}]}}}", prefix + "missing field `prompt`"},
        {"{\"settings\":{\"hotkey\":-2.5}}", prefix + "invalid type: floating point `-2.5`, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.args);
        ASSERT_FALSE(r.ok()) << c.args;
        EXPECT_EQ(r.error(), c.error) << c.args;
    }

    // As in the text path, a short array is accepted and the fields after it keep their defaults.
    auto arr = decode("{\"settings\":[\"F9\"]}");
    ASSERT_TRUE(arr.ok());
    Settings expected;
    expected.hotkey = "F9";
    EXPECT_EQ(*arr, expected);

    // An empty list is a value of its own and must not be filled with the built-in presets.
    auto empty_presets = decode("{\"settings\":{\"ai\":{\"presets\":[]}}}");
    ASSERT_TRUE(empty_presets.ok());
    EXPECT_TRUE(empty_presets->ai.presets.empty()) << "the argument's list is taken as sent";

    Settings s;
    s.mode = "toggle";
    s.ai.api_key = "k";
    s.replacements = {{"a", "b", false}};
    // The doubled braces make an object with the single key "settings". A plain nlohmann::json
    // object sorts its keys, so the declared field order is lost here and the record must be
    // matched by name.
    nlohmann::json args = {{"settings", nlohmann::json::parse(settings_json(s))}};
    auto round = settings_from_json("update_settings", "settings", args);
    ASSERT_TRUE(round.ok()) << round.error();
    EXPECT_EQ(*round, s);
}

}  // namespace
}  // namespace zirv
