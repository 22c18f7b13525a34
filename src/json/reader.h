// Entry points of the strict reader. See json/record.h for how a record is declared.
//
//   json::from_text<T>(text)    exactly one JSON value (whitespace around it allowed), decoded as
//                               T; error texts end in " at line {} column {}".
//   json::from_value<T>(value)  an already parsed value (a command argument); no positions.
//                               A key given twice in an ordered_json object (json/args.h keeps
//                               them) fails like it does in text: "duplicate field `{}`".
//   json::parse(text)           any JSON value as nlohmann::json, same syntax rules and texts.
//
// Text rules: strict JSON (no comments, no trailing commas, no raw control characters in
// strings, strings must be valid UTF-8); a budget of 128 nesting levels for the arrays and objects
// a decoder opens ("recursion limit exceeded"); values skipped under unknown keys cost nothing.
// Lines count from 1; columns count code points from 1 (0 before the first character of a line).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/source.h"
#include "util/result.h"

namespace zirv::json {

inline constexpr int kNestingBudget = 128;

// Runs `body` on a text source over `text`, then requires the end of the text.
Status decode_text_with(std::string_view text, const std::function<void(Source&)>& body);
// Runs `body` on a value source over `value`. An ordered_json object may hold a key more than
// once (command arguments, json/args.h); the source then yields each occurrence.
Status decode_value_with(const nlohmann::json& value, const std::function<void(Source&)>& body);
Status decode_value_with(const nlohmann::ordered_json& value, const std::function<void(Source&)>& body);

Result<nlohmann::json> parse(std::string_view text);

template <class T>
struct Codec;  // json/record.h

template <class T>
Result<T> from_text(std::string_view text) {
    T out{};
    Status st = decode_text_with(text, [&](Source& s) { Codec<T>::decode(s, out); });
    if (!st) return err(st.error());
    return out;
}

template <class T>
Result<T> from_value(const nlohmann::json& value) {
    T out{};
    Status st = decode_value_with(value, [&](Source& s) { Codec<T>::decode(s, out); });
    if (!st) return err(st.error());
    return out;
}

template <class T>
Result<T> from_value(const nlohmann::ordered_json& value) {
    T out{};
    Status st = decode_value_with(value, [&](Source& s) { Codec<T>::decode(s, out); });
    if (!st) return err(st.error());
    return out;
}

}  // namespace zirv::json
