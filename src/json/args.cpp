/*
 * Parses JSON arguments into an ordered value that keeps repeated keys, and reads such values by
 * the rule that the last occurrence counts. parse_arguments feeds the parser's events to
 * ArgumentsBuilder, argument_value looks up one key in an object, and last_occurrences makes a
 * copy with one entry per key at every depth. The remaining functions only word error messages.
 */
#include "json/args.h"

#include <vector>

namespace zirv::json {
namespace {

using Args = nlohmann::ordered_json;

// Builds the arguments value from the parser's events. Keys go straight into the object's entry
// list, so a repeated key adds an entry instead of replacing the earlier one.
class ArgumentsBuilder {
public:
    explicit ArgumentsBuilder(Args& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Args::number_integer_t v) { return put(v); }
    bool number_unsigned(Args::number_unsigned_t v) { return put(v); }
    bool number_float(Args::number_float_t v, const Args::string_t&) { return put(v); }
    bool string(Args::string_t& v) { return put(std::move(v)); }
    bool binary(Args::binary_t& v) { return put(Args::binary(std::move(v))); }
    bool start_object(std::size_t) {
        // put leaves last_ pointing at the stored container, and that address goes on the stack so
        // that the events that follow fill it in place.
        open_.push_back(put(Args::object()) ? last_ : nullptr);
        return true;
    }
    bool key(Args::string_t& k) {
        // The ordered map's own insertion looks for an equal key first; appending to its
        // underlying vector skips that search, so {"a":1,"a":2} keeps both entries in order. The
        // null is a placeholder until the value's event arrives.
        auto& entries = static_cast<Args::object_t::Container&>(*open_.back()->get_ptr<Args::object_t*>());
        entries.emplace_back(std::move(k), nullptr);
        slot_ = &entries.back().second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(put(Args::array()) ? last_ : nullptr);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Places a value where the parser is: the root, the slot of the last key, or a new element.
    bool put(Args v) {
        if (open_.empty()) {
            root_ = std::move(v);
            last_ = &root_;
        } else if (open_.back()->is_array()) {
            open_.back()->get_ptr<Args::array_t*>()->push_back(std::move(v));
            last_ = &open_.back()->get_ptr<Args::array_t*>()->back();
        } else {
            *slot_ = std::move(v);
            last_ = slot_;
        }
        return true;
    }

    Args& root_;
    // Containers not yet closed, outermost first. The pointers stay valid because a parent's
    // storage grows only when its next child arrives, after the earlier child has been closed and
    // popped.
    std::vector<Args*> open_;
    // A nested object overwrites this, which does no harm: the outer object's next value is
    // preceded by its own key event, which sets it again.
    Args* slot_ = nullptr;
    Args* last_ = nullptr;
};

}  // namespace

Args parse_arguments(std::string_view text) {
    Args root;
    ArgumentsBuilder builder(root);
    // A syntax error discards the part already built and gives an empty object. Valid text that is
    // not an object, such as [1], is returned as it is.
    if (!Args::sax_parse(text.begin(), text.end(), &builder) || root.is_discarded()) return Args::object();
    return root;
}

// Scans to the end instead of stopping at the first match: for {"a":1,"a":2} and key a, the result
// points at 2. The pointer refers into args, so it must not outlive it.
const Args* argument_value(const Args& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    const Args* last = nullptr;
    for (const auto& entry : *args.get_ptr<const Args::object_t*>())
        if (entry.first == key) last = &entry.second;
    return last;
}

// A repeated key keeps the position of its first occurrence and takes the value of its last:
// {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
Args last_occurrences(const Args& value) {
    if (value.is_array()) {
        Args out = Args::array();
        for (const auto& element : value) out.push_back(last_occurrences(element));
        return out;
    }
    if (!value.is_object()) return value;
    Args out = Args::object();
    // operator[] finds the first entry of a key again, so a later occurrence replaces its value.
    for (const auto& entry : *value.get_ptr<const Args::object_t*>()) out[entry.first] = last_occurrences(entry.second);
    return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " expected a value for key " + std::string(key) +
           " but the IPC call used a bytes payload";
}

}  // namespace zirv::json
