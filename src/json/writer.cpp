/*
 * Serialises both nlohmann object types through one template: indent -1 gives a single line, 2 an
 * indented text, and the replace handler keeps bad UTF-8 from throwing.
 */
#include "json/writer.h"

namespace zirv::json {
namespace {

template <class J>
std::string dump(const J& v, int indent) {
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string to_compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string to_compact(const nlohmann::json& value) { return dump(value, -1); }
std::string to_pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }
std::string to_pretty(const nlohmann::json& value) { return dump(value, 2); }

}  // namespace zirv::json
