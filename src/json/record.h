// Records: one field table per record drives reading (from text and from values) and writing.
//
// How another area declares a record and decodes it:
//
//   struct LoginReply { std::string token; std::string email; std::optional<std::string> error; };
//
//   // In the record's namespace (found by argument-dependent lookup):
//   inline const json::RecordTable<LoginReply>& json_record(json::Tag<LoginReply>) {
//       static const json::RecordTable<LoginReply> table{
//           "struct LoginReply",                       // the name in "expected struct LoginReply"
//           [] { return LoginReply{}; },               // where missing fields keep their values from
//           {json::required_field("token", &LoginReply::token),   // missing -> "missing field `token`"
//            json::field("email", &LoginReply::email),            // missing -> initial value
//            json::field("error", &LoginReply::error)}};          // optional: null or missing -> nullopt
//       return table;
//   }
//
//   Result<LoginReply> r = json::from_text<LoginReply>(body);   // "... at line 1 column 17"
//   Result<LoginReply> v = json::from_value<LoginReply>(value); // no position
//   nlohmann::ordered_json out = json::to_value(reply);         // keys in declared order
//
// Rules (the same for every record): a record is a JSON object (keys matched byte for byte after
// unescaping; unknown keys skipped whatever they hold; a key twice fails "duplicate field `{}`") or
// a JSON array of its values in declared order (a missing trailing value keeps the initial value,
// or for a required field fails "invalid length {n}, expected struct X with {N} elements"; extra
// values fail). Anything else fails "invalid type: {}, expected struct X". Field types: std::string
// ("a string"), bool ("a boolean"), int64_t ("i64"), uint64_t ("u64"), int32_t ("i32"), uint32_t
// ("u32"), double ("f64"), std::optional<X> (null -> nullopt), std::vector<X> ("a sequence"),
// nlohmann::json (any value), and nested records. null is a wrong type everywhere but in optionals.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/reader.h"
#include "json/source.h"

namespace zirv::json {

template <class T>
struct Tag {};

template <class T>
struct Field {
    std::string key;
    bool required = false;
    std::function<void(Source&, T&)> decode;
    std::function<void(const T&, nlohmann::ordered_json&)> encode;  // sets out[key]
};

template <class T>
struct RecordTable {
    std::string expecting;       // "struct Settings"
    std::function<T()> initial;  // the record a decode starts from
    std::vector<Field<T>> fields;
};

// ---- codecs ----------------------------------------------------------------------------------

template <class T>
void decode_record(Source& src, const RecordTable<T>& table, T& out);
template <class T>
nlohmann::ordered_json encode_record(const RecordTable<T>& table, const T& value);

// Records: any type with a json_record(Tag<T>) overload.
template <class T>
struct Codec {
    static void decode(Source& s, T& out) { decode_record(s, json_record(Tag<T>{}), out); }
    static nlohmann::ordered_json encode(const T& v) { return encode_record(json_record(Tag<T>{}), v); }
};

template <>
struct Codec<std::string> {
    static void decode(Source& s, std::string& out) {
        if (s.peek() != Kind::String) s.invalid_type("a string");
        out = s.read_string();
    }
    static nlohmann::ordered_json encode(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
    static void decode(Source& s, bool& out) {
        if (s.peek() != Kind::Bool) s.invalid_type("a boolean");
        out = s.read_bool();
    }
    static nlohmann::ordered_json encode(bool v) { return v; }
};

namespace detail {
template <class I>
constexpr const char* int_name() {
    if constexpr (std::is_same_v<I, int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, int32_t>) return "i32";
    else return "u32";
}
}  // namespace detail

template <class I>
    requires(std::is_same_v<I, int64_t> || std::is_same_v<I, uint64_t> ||
             std::is_same_v<I, int32_t> || std::is_same_v<I, uint32_t>)
struct Codec<I> {
    static void decode(Source& s, I& out) {
        const char* name = detail::int_name<I>();
        if (s.peek() != Kind::Number) s.invalid_type(name);
        Number n = s.read_number();
        if (n.type == Number::Type::Float)
            s.fail("invalid type: " + describe_number(n) + ", expected " + name);
        bool fits;
        if (n.type == Number::Type::Unsigned)
            fits = n.u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
        else
            fits = std::is_signed_v<I> && n.i >= static_cast<int64_t>(std::numeric_limits<I>::min());
        if (!fits) s.fail("invalid value: " + describe_number(n) + ", expected " + name);
        out = n.type == Number::Type::Unsigned ? static_cast<I>(n.u) : static_cast<I>(n.i);
    }
    static nlohmann::ordered_json encode(I v) { return v; }
};

template <>
struct Codec<double> {
    static void decode(Source& s, double& out) {
        if (s.peek() != Kind::Number) s.invalid_type("f64");
        Number n = s.read_number();
        out = n.type == Number::Type::Float      ? n.f
              : n.type == Number::Type::Unsigned ? static_cast<double>(n.u)
                                                 : static_cast<double>(n.i);
    }
    static nlohmann::ordered_json encode(double v) { return v; }
};

template <class X>
struct Codec<std::optional<X>> {
    static void decode(Source& s, std::optional<X>& out) {
        if (s.peek() == Kind::Null) {
            s.read_null();
            out.reset();
            return;
        }
        X x{};
        Codec<X>::decode(s, x);
        out = std::move(x);
    }
    static nlohmann::ordered_json encode(const std::optional<X>& v) {
        return v ? Codec<X>::encode(*v) : nlohmann::ordered_json(nullptr);
    }
};

template <class X>
struct Codec<std::vector<X>> {
    static void decode(Source& s, std::vector<X>& out) {
        if (s.peek() != Kind::Array) s.invalid_type("a sequence");
        out.clear();
        s.begin_array();
        while (s.next_element()) {
            X x{};
            Codec<X>::decode(s, x);
            out.push_back(std::move(x));
        }
        s.end_array();
    }
    static nlohmann::ordered_json encode(const std::vector<X>& v) {
        nlohmann::ordered_json a = nlohmann::ordered_json::array();
        for (const auto& x : v) a.push_back(Codec<X>::encode(x));
        return a;
    }
};

template <>
struct Codec<nlohmann::json> {
    static void decode(Source& s, nlohmann::json& out) { out = s.read_any(); }
    static nlohmann::ordered_json encode(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
};

// ---- fields ----------------------------------------------------------------------------------

// A field whose missing key (or missing trailing array element) keeps the initial record's value.
template <class T, class M>
Field<T> field(std::string key, M T::*member) {
    Field<T> f;
    f.key = key;
    f.decode = [member](Source& s, T& rec) { Codec<M>::decode(s, rec.*member); };
    f.encode = [member, key](const T& rec, nlohmann::ordered_json& out) {
        out[key] = Codec<M>::encode(rec.*member);
    };
    return f;
}

// A field that must be present: "missing field `{}`" / "invalid length {}, expected ...".
template <class T, class M>
Field<T> required_field(std::string key, M T::*member) {
    Field<T> f = field(std::move(key), member);
    f.required = true;
    return f;
}

// ---- record decoding and encoding ------------------------------------------------------------

template <class T>
void decode_record(Source& src, const RecordTable<T>& table, T& out) {
    Kind k = src.peek();
    if (k != Kind::Object && k != Kind::Array) src.invalid_type(table.expecting);
    out = table.initial();
    const auto& fields = table.fields;
    if (k == Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        std::string key;
        src.begin_object();
        while (src.next_key(key)) {
            size_t i = 0;
            while (i < fields.size() && fields[i].key != key) ++i;
            if (i == fields.size()) {
                src.skip_value();
                continue;
            }
            if (seen[i]) src.fail("duplicate field `" + key + "`");
            seen[i] = true;
            fields[i].decode(src, out);
        }
        src.end_object();
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) src.fail("missing field `" + fields[i].key + "`");
        return;
    }
    src.begin_array();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!src.next_element()) {
            src.end_array();
            for (size_t j = i; j < fields.size(); ++j)
                if (fields[j].required)
                    src.fail("invalid length " + std::to_string(i) + ", expected " + table.expecting +
                             " with " + std::to_string(fields.size()) +
                             (fields.size() == 1 ? " element" : " elements"));
            return;
        }
        fields[i].decode(src, out);
    }
    src.end_array();
}

template <class T>
nlohmann::ordered_json encode_record(const RecordTable<T>& table, const T& value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& f : table.fields) f.encode(value, out);
    return out;
}

// A record (or any codec type) as a JSON value with record keys in declared order.
template <class T>
nlohmann::ordered_json to_value(const T& value) {
    return Codec<T>::encode(value);
}

}  // namespace zirv::json
