// Writing JSON text. Records are built as nlohmann::ordered_json (declared key order, see
// json::to_value); generic objects as nlohmann::json (keys in ascending byte order).
// Escaping: only the quotation mark, the backslash and characters below U+0020 (\b \t \n \f \r,
// others as \u00xx in lowercase); Japanese text and '/' are written raw. Invalid UTF-8 inside a
// string is written as U+FFFD rather than failing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zirv::json {

std::string to_compact(const nlohmann::ordered_json& value);  // no blanks or line breaks
std::string to_compact(const nlohmann::json& value);
std::string to_pretty(const nlohmann::ordered_json& value);   // two-space indentation
std::string to_pretty(const nlohmann::json& value);

}  // namespace zirv::json
