// Field tables: one table decodes a record from text and from a value, and writes it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/args.h"
#include "json/record.h"
#include "json/writer.h"

namespace probe {

// The flag starts as true, so a decoded Inner that leaves it out can be told apart from one that
// sets false.
struct Inner {
    std::string id;
    bool on = true;
    bool operator==(const Inner&) const = default;
};

// The non-zero defaults 7 and 0.5 make it visible when an absent field keeps the initial record's
// value.
struct Outer {
    std::string name;
    int64_t count = 7;
    uint32_t small = 0;
    double ratio = 0.5;
    std::optional<std::string> note;
    std::vector<Inner> items;
    nlohmann::json extra;
};

// The Tag<Inner> parameter makes probe an associated namespace, so an unqualified json_record call
// in zirv::json can find this overload by argument-dependent lookup. The static table is built on
// the first call, and the returned reference stays valid after it.
const zirv::json::RecordTable<Inner>& json_record(zirv::json::Tag<Inner>) {
    static const zirv::json::RecordTable<Inner> t{
        "struct Inner", [] { return Inner{}; },
        {zirv::json::required_field("id", &Inner::id), zirv::json::field("on", &Inner::on)}};
    return t;
}

const zirv::json::RecordTable<Outer>& json_record(zirv::json::Tag<Outer>) {
    // The name given first is the one error texts show after "expected", and the function supplies
    // the record that decoding starts from. The field order is a rule too: it gives the positions
    // of the array form and the order in which keys are written, so moving a field changes both.
    static const zirv::json::RecordTable<Outer> t{
        "struct Outer", [] { return Outer{}; },
        {zirv::json::required_field("name", &Outer::name), zirv::json::field("count", &Outer::count),
         zirv::json::field("small", &Outer::small), zirv::json::field("ratio", &Outer::ratio),
         zirv::json::field("note", &Outer::note), zirv::json::field("items", &Outer::items),
         zirv::json::field("extra", &Outer::extra)}};
    return t;
}

struct Single {
    std::string only;
};

const zirv::json::RecordTable<Single>& json_record(zirv::json::Tag<Single>) {
    static const zirv::json::RecordTable<Single> t{
        "struct Single", [] { return Single{}; }, {zirv::json::required_field("only", &Single::only)}};
    return t;
}

}  // namespace probe

namespace zirv::json {
namespace {

using probe::Inner;
using probe::Outer;

// The text mixes cases that both decoders must treat alike: an unknown nested key that is skipped,
// an integer given for a double, 4000000000 which is above the signed 32-bit range, a null
// optional, and items written once as an object and once as an array.
TEST(Record, ObjectAndArrayFormsDecodeAlike) {
    const char* text =
        "{\"zzz\":{\"deep\":[[[{}]]]},\"name\":\"n\",\"count\":-3,\"small\":4000000000,\"ratio\":2,"
        "\"note\":null,\"items\":[{\"id\":\"a\"},[\"b\",false]],\"extra\":{\"k\":[1]}}";
    auto t = from_text<Outer>(text);
    ASSERT_TRUE(t.ok()) << t.error();
    auto v = from_value<Outer>(nlohmann::json::parse(text));
    ASSERT_TRUE(v.ok()) << v.error();
    for (const Outer* o : {&*t, &*v}) {
        EXPECT_EQ(o->name, "n");
        EXPECT_EQ(o->count, -3);
        EXPECT_EQ(o->small, 4000000000u);
        EXPECT_EQ(o->ratio, 2.0);
        EXPECT_FALSE(o->note.has_value());
        // The first item leaves out the flag and keeps true; the second gives it by position,
        // since ["b",false] fills id and then on.
        EXPECT_EQ(o->items, (std::vector<Inner>{{"a", true}, {"b", false}}));
        EXPECT_EQ(o->extra, nlohmann::json::parse("{\"k\":[1]}"));
    }
    // Five elements fill the first five fields in table order, name to note, and leave items and
    // extra at their defaults.
    auto arr = from_text<Outer>("[\"n\", 1, 2, 0.25, \"hi\"]");
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->note, std::optional<std::string>("hi"));
    EXPECT_EQ(arr->count, 1);
    EXPECT_TRUE(arr->items.empty()) << "missing trailing elements keep the initial record's values";

    auto missing_optional = from_text<Outer>("{\"name\":\"n\"}");
    ASSERT_TRUE(missing_optional.ok());
    EXPECT_FALSE(missing_optional->note.has_value());
    EXPECT_EQ(missing_optional->count, 7);
}

TEST(Record, LengthErrorNamesOneElementInTheSingular) {
    auto t = from_text<probe::Single>("[]");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "invalid length 0, expected struct Single with 1 element at line 1 column 2");
    auto v = from_value<probe::Single>(nlohmann::json::array());
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), "invalid length 0, expected struct Single with 1 element");
}

// Scalar type errors are placed at the value's last character: in {"name":"a","count":1.5} the
// value fills columns 21 to 23, so column 23. A map is refused before its brace is taken, which
// leaves the position on the colon, column 20 for items. A repeated key is reported at the end of
// its second name, column 18.
TEST(Record, ErrorsFromTextAndFromValue) {
    struct Case {
        std::string text;
        std::string from_text;   // with position
        std::string from_value;  // the same rule without position ("" when not reachable)
    };
    // Rows with an empty from_value cannot reach that decoder: nlohmann's parser throws on broken
    // syntax, and of a repeated key it has kept a single member before from_value runs. An
    // over-long array reads differently on the two paths, as text meets the extra element at
    // column 32 while a value already knows its length, 3.
    const Case cases[] = {
        {"{}", "missing field `name` at line 1 column 2", "missing field `name`"},
        {"[]", "invalid length 0, expected struct Outer with 7 elements at line 1 column 2",
         "invalid length 0, expected struct Outer with 7 elements"},
        {"5", "invalid type: integer `5`, expected struct Outer at line 1 column 1",
         "invalid type: integer `5`, expected struct Outer"},
        {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18", ""},
        {"{\"name\":\"a\",\"count\":1.5}", "invalid type: floating point `1.5`, expected i64 at line 1 column 23",
         "invalid type: floating point `1.5`, expected i64"},
        {"{\"name\":\"a\",\"count\":1e2}", "invalid type: floating point `100.0`, expected i64 at line 1 column 23",
         "invalid type: floating point `100.0`, expected i64"},
        {"{\"name\":\"a\",\"count\":9223372036854775808}",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"{\"name\":\"a\",\"small\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 22",
         "invalid value: integer `-1`, expected u32"},
        {"{\"name\":\"a\",\"small\":4294967296}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
         "invalid value: integer `4294967296`, expected u32"},
        {"{\"name\":\"a\",\"ratio\":\"1\"}", "invalid type: string \"1\", expected f64 at line 1 column 23",
         "invalid type: string \"1\", expected f64"},
        {"{\"name\":\"a\",\"note\":5}", "invalid type: integer `5`, expected a string at line 1 column 20",
         "invalid type: integer `5`, expected a string"},
        {"{\"name\":\"a\",\"items\":{}}", "invalid type: map, expected a sequence at line 1 column 20",
         "invalid type: map, expected a sequence"},
        {"{\"name\":\"a\",\"items\":[true]}", "invalid type: boolean `true`, expected struct Inner at line 1 column 25",
         "invalid type: boolean `true`, expected struct Inner"},
        {"{\"name\":\"a\",\"items\":[[\"x\",true,3]]}", "trailing characters at line 1 column 32",
         "invalid length 3, expected fewer elements in array"},
        {"{\"name\":\"a\\tb\\u0001\",\"count\":\"x\\\"\\n\"}",
         "invalid type: string \"x\\\"\\n\", expected i64 at line 1 column 36",
         "invalid type: string \"x\\\"\\n\", expected i64"},
        // Skipped values are still checked for syntax.
        {"{\"zzz\":[1,}", "expected value at line 1 column 11", ""},
        {"{\"zzz\":{\"a\" 1},\"name\":\"n\"}", "expected `:` at line 1 column 13", ""},
    };
    for (const auto& c : cases) {
        auto t = from_text<Outer>(c.text);
        ASSERT_FALSE(t.ok()) << c.text;
        EXPECT_EQ(t.error(), c.from_text) << c.text;
        if (c.from_value.empty()) continue;
        auto v = from_value<Outer>(nlohmann::json::parse(c.text));
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_EQ(v.error(), c.from_value) << c.text;
    }
}

// A fault inside a value reads the same whether the value is read (the generic field `extra`)
// or skipped (the unknown key `extrb`, of the same length, so positions match too).
TEST(Record, SkippedValuesFailWithTheTextsOfReadValues) {
    // Each fault is put right after the colon, and many carry the closing brace of the outer
    // object, so that the fault itself and not an early end of input is what fails.
    const std::string faults[] = {
        "[1,2,]}",           "{\"a\":1,}}",     "{\"a\":{\"b\":[],}}}", "[[1,],2]}",
        "[1,",               "{\"a\":1,",       "[1",                 "{\"a\":1",
        "[",                 "{",               "{\"a\"",             "{\"a\":",
        "[1 2]}",            "{\"a\":1 \"b\":2}}", "{\"a\" 1}}",       "{1:2}}",
        "{,}}",              "[,1]}",           "{\"a\":1,]}",        "[1,}}",
        "tru}",              "nul",             "fals}",              "\"abc",
        "\"\\x\"}",          "\"\\u12\"}",      "\"a\x01\"}",         "-}",
        "01}",               "1.}",             "1e}",                "[1,2,],\"name\":\"n\"}",
    };
    for (const auto& fault : faults) {
        auto read = from_text<Outer>("{\"name\":\"n\",\"extra\":" + fault);
        auto skipped = from_text<Outer>("{\"name\":\"n\",\"extrb\":" + fault);
        ASSERT_FALSE(read.ok()) << fault;
        ASSERT_FALSE(skipped.ok()) << fault;
        // The two errors are compared with each other, which holds the two paths together without
        // fixing the wording; the trailing-comma texts below do that for two cases.
        EXPECT_EQ(skipped.error(), read.error()) << fault;
    }
    // The two the reading path names by the comma.
    EXPECT_EQ(from_text<Outer>("{\"x\":[1,2,],\"name\":\"n\"}").error(), "trailing comma at line 1 column 11");
    EXPECT_EQ(from_text<Outer>("{\"x\":{\"a\":1,},\"name\":\"n\"}").error(), "trailing comma at line 1 column 13");
}

// A present null and an absent key fail differently: "bad" goes to the decoder and gets its type
// error, while "gone" fails on the lookup. Both carry the same kind of prefix, naming the argument
// and the command.
TEST(Record, ArgumentWrapper) {
    auto args = nlohmann::json::parse("{\"thing\":{\"name\":\"n\"},\"bad\":null}");
    auto ok = from_argument<Outer>("cmd", "thing", args);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->name, "n");
    EXPECT_EQ(from_argument<Outer>("cmd", "bad", args).error(),
              "invalid args `bad` for command `cmd`: invalid type: null, expected struct Outer");
    EXPECT_EQ(from_argument<Outer>("cmd", "gone", args).error(),
              "invalid args `gone` for command `cmd`: command cmd missing required key gone");
    EXPECT_EQ(bytes_payload_text("cmd", "thing"),
              "command cmd expected a value for key thing but the IPC call used a bytes payload");
}

// The record's own keys follow the table, but extra is a generic object whose keys are sorted, so
// its b, a come out as a, b.
TEST(Record, WritesKeysInDeclaredOrder) {
    Outer o;
    o.name = "n";
    o.note = "x";
    o.items = {{"a", false}};
    o.extra = nlohmann::json::parse("{\"b\":1,\"a\":2}");
    EXPECT_EQ(to_compact(to_value(o)),
              "{\"name\":\"n\",\"count\":7,\"small\":0,\"ratio\":0.5,\"note\":\"x\","
              "\"items\":[{\"id\":\"a\",\"on\":false}],\"extra\":{\"a\":2,\"b\":1}}");
    // An empty optional is still written, as null, and not left out.
    o.note.reset();
    EXPECT_NE(to_compact(to_value(o)).find("\"note\":null"), std::string::npos);
}

}  // namespace
}  // namespace zirv::json
