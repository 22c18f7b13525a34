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

// args: the arguments object. A missing key (or args that are no object) fails with the
// missing-key text; a value that does not decode fails with the record rules' text; both wrapped.
template <class T>
Result<T> from_argument(std::string_view command, std::string_view key, const nlohmann::json& args) {
    if (!args.is_object() || !args.contains(key))
        return err(invalid_args_text(key, command, missing_key_text(command, key)));
    auto r = from_value<T>(args.at(std::string(key)));
    if (!r) return err(invalid_args_text(key, command, r.error()));
    return r;
}

}  // namespace zirv::json
