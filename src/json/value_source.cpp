// The strict reader over an already parsed value (a command argument): the same record rules,
// error texts without positions.
#include <vector>

#include "json/reader.h"
#include "json/source.h"

namespace zirv::json {
namespace {

// Json: nlohmann::json, or nlohmann::ordered_json for command arguments, whose objects keep every
// occurrence of a key in the page's order so that a key given twice reaches the record rules.
template <class Json>
class ValueSource final : public Source {
public:
    // Keeps only a pointer to the root, so the value must outlive the source and stay unchanged
    // while it is read.
    explicit ValueSource(const Json& root) : cur_(&root) {}

    // Looks without consuming. The three numeric types fold into one kind here; number_of tells
    // them apart when the number is read.
    Kind peek() override {
        switch (cur_->type()) {
            case Json::value_t::null: return Kind::Null;
            case Json::value_t::boolean: return Kind::Bool;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float: return Kind::Number;
            case Json::value_t::string: return Kind::String;
            case Json::value_t::object: return Kind::Object;
            default: return Kind::Array;  // arrays, and binary values as byte sequences
        }
    }

    // Like the other scalar readers, leaves cur_ where it is: only next_key and next_element move
    // to another value.
    void read_null() override {
        if (!cur_->is_null()) invalid_type("unit");
    }
    bool read_bool() override {
        if (!cur_->is_boolean()) invalid_type("a boolean");
        return cur_->template get<bool>();
    }
    Number read_number() override {
        if (!cur_->is_number()) invalid_type("a number");
        return number_of(*cur_);
    }
    std::string read_string() override {
        if (!cur_->is_string()) invalid_type("a string");
        return cur_->template get<std::string>();
    }

    // Opens a frame at the first member. cur_ still points to the object itself until next_key
    // selects a member's value.
    void begin_object() override {
        if (!cur_->is_object()) invalid_type("a map");
        frames_.push_back({cur_, cur_->begin(), 0});
    }
    bool next_key(std::string& key) override {
        // The position lives in the frame, not in cur_, so it does not matter how deep in a nested
        // value the last read left cur_. The iterator moves on before the value is read, which
        // lets the caller read or ignore that value.
        Frame& f = frames_.back();
        if (f.it == f.value->end()) return false;
        key = f.it.key();
        cur_ = &f.it.value();
        ++f.it;
        return true;
    }
    void end_object() override { frames_.pop_back(); }

    void begin_array() override {
        if (!cur_->is_array()) invalid_type("a sequence");
        frames_.push_back({cur_, cur_->begin(), 0});
    }
    bool next_element() override {
        Frame& f = frames_.back();
        if (f.index >= f.value->size()) return false;
        cur_ = &(*f.value)[f.index++];
        return true;
    }
    // A caller that stops early gets an error: closing an array of 3 after reading 2 fails with
    // "invalid length 3".
    void end_array() override {
        Frame& f = frames_.back();
        if (f.index < f.value->size())
            fail("invalid length " + std::to_string(f.value->size()) + ", expected fewer elements in array");
        frames_.pop_back();
    }

    // Nothing to pass over: the enclosing frame has already stepped beyond this value.
    void skip_value() override {}

    // For ordered_json this converts to the sorted object type, so a repeated key is left with a
    // single occurrence.
    nlohmann::json read_any() override { return nlohmann::json(*cur_); }

    [[noreturn]] void invalid_type(std::string_view expecting) override {
        std::string found;
        switch (peek()) {
            case Kind::Null: found = "null"; break;
            case Kind::Bool: found = cur_->template get<bool>() ? "boolean `true`" : "boolean `false`"; break;
            case Kind::Number: found = describe_number(number_of(*cur_)); break;
            case Kind::String: found = describe_string(cur_->template get_ref<const std::string&>()); break;
            case Kind::Array: found = "sequence"; break;
            case Kind::Object: found = "map"; break;
        }
        fail("invalid type: " + found + ", expected " + std::string(expecting));
    }

    [[noreturn]] void fail(std::string text) override { throw DecodeError(std::move(text)); }

private:
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // Non-negative integers come out as Unsigned however they were stored: a signed 5 gives
    // Unsigned 5, while -5 gives Signed -5.
    static Number number_of(const Json& v) {
        Number n;
        if (v.is_number_unsigned()) {
            n.type = Number::Type::Unsigned;
            n.u = v.template get<uint64_t>();
        } else if (v.is_number_integer()) {
            int64_t i = v.template get<int64_t>();
            if (i >= 0) {
                n.type = Number::Type::Unsigned;
                n.u = static_cast<uint64_t>(i);
            } else {
                n.type = Number::Type::Signed;
                n.i = i;
            }
        } else {
            n.type = Number::Type::Float;
            n.f = v.template get<double>();
        }
        return n;
    }

    // One per open container, innermost last. Objects advance `it`, arrays advance `index`.
    struct Frame {
        const Json* value;
        typename Json::const_iterator it;
        size_t index;
    };
    const Json* cur_;
    std::vector<Frame> frames_;
};

// Turns the DecodeError thrown by fail into an error status; other exceptions pass through. The
// body may have stored part of its result before the failure.
template <class Json>
Status decode_with(const Json& value, const std::function<void(Source&)>& body) {
    try {
        ValueSource<Json> src(value);
        body(src);
        return {};
    } catch (const DecodeError& e) {
        return err(e.text());
    }
}

}  // namespace

Status decode_value_with(const nlohmann::json& value, const std::function<void(Source&)>& body) {
    return decode_with(value, body);
}

Status decode_value_with(const nlohmann::ordered_json& value, const std::function<void(Source&)>& body) {
    return decode_with(value, body);
}

}  // namespace zirv::json
