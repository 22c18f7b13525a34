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

// The arguments object of one call, parsed from the text the page sent. Unlike a plain parse,
// every occurrence of a key stays, in the page's order, at every level: a key given twice is an
// error of the argument that holds it, not a silent choice of one value. Text that is not JSON
// gives an empty object (each required argument then reports itself missing).
nlohmann::ordered_json parse_arguments(std::string_view text);

// How often `key` occurs in the arguments object.
size_t key_occurrences(const nlohmann::ordered_json& args, std::string_view key);

// args: the arguments object. A missing key (or args that are no object) fails with the
// missing-key text; a key given twice with "duplicate field `{key}`"; a value that does not
// decode with the record rules' text (a key twice inside it included); all wrapped.
template <class T>
Result<T> from_argument(std::string_view command, std::string_view key, const nlohmann::ordered_json& args) {
    const size_t count = key_occurrences(args, key);
    if (count == 0) return err(invalid_args_text(key, command, missing_key_text(command, key)));
    if (count > 1) return err(invalid_args_text(key, command, "duplicate field `" + std::string(key) + "`"));
    auto r = from_value<T>(*args.find(std::string(key)));
    if (!r) return err(invalid_args_text(key, command, r.error()));
    return r;
}

}  // namespace zirv::json
