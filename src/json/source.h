// The strict JSON reader's pull interface. Two sources implement it: JSON text (positions,
// nesting budget, syntax messages) and an already parsed nlohmann::json value (no positions).
// Record decoders (json/record.h) are written once against this interface and serve both.
//
// Every method reports failure by throwing json::DecodeError; the entry points in json/reader.h
// catch it and return the text as a Result error. Custom codecs may call these methods; nothing
// else should.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zirv::json {

class DecodeError : public std::exception {
public:
    explicit DecodeError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Number {
    enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
    uint64_t u = 0;  // Unsigned: every integer >= 0 that fits
    int64_t i = 0;   // Signed: negative integers that fit
    double f = 0;    // Float: fraction, exponent, or an integer too large for 64 bits
};

// The reader's description of a value in "invalid type: {}, expected {}":
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"…\"", "sequence", "map".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

class Source {
public:
    virtual ~Source() = default;

    // Kind of the next value. Text: "EOF while parsing a value" at the end, "expected value" on
    // a character that starts no value.
    virtual Kind peek() = 0;

    virtual void read_null() = 0;
    virtual bool read_bool() = 0;
    virtual Number read_number() = 0;
    virtual std::string read_string() = 0;

    // Objects: begin_object(), then next_key() until it returns false, then end_object().
    // After next_key() the caller reads or skips exactly one value.
    virtual void begin_object() = 0;
    virtual bool next_key(std::string& key) = 0;
    virtual void end_object() = 0;

    // Arrays: begin_array(), then next_element() before each element until it returns false (or
    // until the caller wants no more), then end_array(). end_array() fails when elements are
    // left: text "trailing characters", value "invalid length {n}, expected fewer elements in
    // array".
    virtual void begin_array() = 0;
    virtual bool next_element() = 0;
    virtual void end_array() = 0;

    // Skips one value of any kind and depth, without using the nesting budget.
    virtual void skip_value() = 0;

    // Reads one value of any kind as a generic value (uses the nesting budget).
    virtual nlohmann::json read_any() = 0;

    // Fails with "invalid type: {found}, expected {expecting}", describing the next value.
    [[noreturn]] virtual void invalid_type(std::string_view expecting) = 0;

    // Fails with a text of the decoder's own ("missing field `id`"); text sources add the position.
    [[noreturn]] virtual void fail(std::string text) = 0;
};

}  // namespace zirv::json
