// Decoding one command argument from the arguments object the page sent, with the wrapper
// "invalid args `{key}` for command `{command}`: {reason}".
#pragma once

#include <string>
#include <string_view>

#include "json/reader.h"

namespace zirv::json {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {} missing required key {}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {} expected a value for key {} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);

// The arguments object of one call, parsed from the text the page sent, with every occurrence of
// a key kept in the page's order at every level. Text that is not JSON gives an empty object (each
// required argument then reports itself missing).
nlohmann::ordered_json parse_arguments(std::string_view text);

// The value of `key` in the arguments object (or an object inside it): its last occurrence, as a
// plain parse keeps it.
// Null when the key is absent or the arguments are no object.
const nlohmann::ordered_json* argument_value(const nlohmann::ordered_json& args, std::string_view key);

// `value` with each key once in every object: the last occurrence's value, in the place of the
// first. This is the value a plain parse of the page's text gives.
nlohmann::ordered_json last_occurrences(const nlohmann::ordered_json& value);

// The argument `key` decoded as T. A repeated key, at the top level or inside the value, takes
// its last value. A missing key (or args that are no object) fails with the missing-key text, a
// value that does not decode with the record rules' text; both wrapped.
template <class T>
Result<T> from_argument(std::string_view command, std::string_view key, const nlohmann::ordered_json& args) {
    const nlohmann::ordered_json* value = argument_value(args, key);
    if (!value) return err(invalid_args_text(key, command, missing_key_text(command, key)));
    auto r = from_value<T>(last_occurrences(*value));
    if (!r) return err(invalid_args_text(key, command, r.error()));
    return r;
}

// Like from_argument, for a record whose own rules refuse a key given twice (a bug report): the
// value reaches the record rules with every occurrence, so a repeat inside it fails with
// "duplicate field `{}`". The argument key itself still takes its last value.
template <class T>
Result<T> from_argument_as_sent(std::string_view command, std::string_view key, const nlohmann::ordered_json& args) {
    const nlohmann::ordered_json* value = argument_value(args, key);
    if (!value) return err(invalid_args_text(key, command, missing_key_text(command, key)));
    auto r = from_value<T>(*value);
    if (!r) return err(invalid_args_text(key, command, r.error()));
    return r;
}

}  // namespace zirv::json
