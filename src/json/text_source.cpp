// The strict reader over JSON text: syntax and record errors with their position, the nesting
// budget, and an iterative skipper for values under unknown keys.
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "json/reader.h"
#include "json/source.h"
#include "util/text.h"

namespace zirv::json {
namespace {

// A pull parser with one cursor, i_, that only moves forward. A decoder peeks at a value, then
// reads, skips or refuses it; containers go through begin, next and end. need_colon_ carries a
// colon still owed from next_key to the value that follows, while first_ and budget_ follow the
// open containers. Error positions come from where i_ stands, so an increment just before error()
// is part of the message.
class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : s_(text) {}

    Kind peek() override {
        // Takes the colon still owed after a key. The flag is then cleared, so peeking again at
        // the same value changes nothing.
        before_value();
        int c = peek_ws();
        switch (c) {
            case 'n': return Kind::Null;
            case 't': case 'f': return Kind::Bool;
            case '"': return Kind::String;
            case '[': return Kind::Array;
            case '{': return Kind::Object;
            case -1: peek_error("EOF while parsing a value");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return Kind::Number;
                peek_error("expected value");
        }
    }

    void read_null() override {
        // peek() leaves i_ on the first character of the value, past whitespace and any colon, so
        // the increment below steps over exactly the 'n'. The other readers rely on the same
        // thing.
        if (peek() != Kind::Null) invalid_type("unit");
        ++i_;
        parse_ident("ull");
    }

    bool read_bool() override {
        if (peek() != Kind::Bool) invalid_type("a boolean");
        if (s_[i_++] == 't') {
            parse_ident("rue");
            return true;
        }
        parse_ident("alse");
        return false;
    }

    Number read_number() override {
        if (peek() != Kind::Number) invalid_type("a number");
        return parse_number();
    }

    std::string read_string() override {
        if (peek() != Kind::String) invalid_type("a string");
        ++i_;
        std::string out;
        parse_str(&out);
        return out;
    }

    void begin_object() override {
        if (peek() != Kind::Object) invalid_type("a map");
        enter();
    }

    bool next_key(std::string& key) override {
        int c = peek_ws();
        // The closing brace is left in place for end_object() to consume, which also restores the
        // budget.
        if (c == '}') return false;
        // A comma counts only after an earlier entry. In "{,", it falls through to the first-entry
        // branch and then fails as a key that is not a string.
        if (c == ',' && !first_.back()) {
            ++i_;
            c = peek_ws();
        } else if (c == -1) {
            peek_error("EOF while parsing an object");
        } else if (first_.back()) {
            first_.back() = false;
        } else {
            peek_error("expected `,` or `}`");
        }
        if (c == '"') {
            ++i_;
            key.clear();
            parse_str(&key);
            // The colon is left unread so that an error raised about the key points at the key.
            // For {"a":1,"a":2} decode_record reports the duplicate at column 10, the closing
            // quote of the second "a".
            need_colon_ = true;
            return true;
        }
        // Reached with a brace only after a comma was consumed, since an immediate brace returned
        // false above.
        if (c == '}') peek_error("trailing comma");
        if (c == -1) peek_error("EOF while parsing a value");
        peek_error("key must be a string");
    }

    void end_object() override {
        int c = peek_ws();
        if (c == '}') {
            ++i_;
            leave();
            return;
        }
        if (c == ',') peek_error("trailing comma");
        if (c == -1) peek_error("EOF while parsing an object");
        peek_error("trailing characters");
    }

    void begin_array() override {
        if (peek() != Kind::Array) invalid_type("a sequence");
        enter();
    }

    bool next_element() override {
        int c = peek_ws();
        if (c == ']') return false;
        // Works like next_key(): the first element takes no comma, every later one needs it. For
        // "[,", this returns true with the comma unread, and the next peek() reports "expected
        // value".
        if (c == ',' && !first_.back()) {
            ++i_;
            c = peek_ws();
        } else if (c == -1) {
            peek_error("EOF while parsing a list");
        } else if (first_.back()) {
            first_.back() = false;
        } else {
            peek_error("expected `,` or `]`");
        }
        if (c == ']') peek_error("trailing comma");
        if (c == -1) peek_error("EOF while parsing a value");
        return true;
    }

    void end_array() override {
        int c = peek_ws();
        if (c == ']') {
            ++i_;
            leave();
            return;
        }
        // A decoder may stop before next_element() returned false, as decode_record does once its
        // fields are filled. With two fields, [1,2,3] steps over the second comma and fails at
        // column 6, on the 3.
        if (c == ',') {
            ++i_;
            if (peek_ws() == ']') peek_error("trailing comma");
            peek_error("trailing characters");
        }
        if (c == -1) peek_error("EOF while parsing a list");
        peek_error("trailing characters");
    }

    void skip_value() override;

    // Recurses once per nested container; begin_array() and begin_object() charge the budget,
    // which bounds the depth of the recursion.
    nlohmann::json read_any() override {
        switch (peek()) {
            case Kind::Null: read_null(); return nullptr;
            case Kind::Bool: return read_bool();
            case Kind::Number: {
                Number n = read_number();
                // Returning the member that matches the type keeps the number's kind in the JSON
                // value: unsigned, signed or floating point.
                if (n.type == Number::Type::Unsigned) return n.u;
                if (n.type == Number::Type::Signed) return n.i;
                return n.f;
            }
            case Kind::String: return read_string();
            case Kind::Array: {
                nlohmann::json a = nlohmann::json::array();
                begin_array();
                while (next_element()) a.push_back(read_any());
                end_array();
                return a;
            }
            case Kind::Object: {
                // Entries are assigned by key, so a repeated key is no error here and its last
                // value stays: {"a":1,"a":2} gives a = 2.
                nlohmann::json o = nlohmann::json::object();
                std::string key;
                begin_object();
                while (next_key(key)) o[key] = read_any();
                end_object();
                return o;
            }
        }
        return nullptr;
    }

    // Scalars are consumed before the error so that the position is their last character: in
    // {"a":true} a wrong-type error lands on column 9. A malformed scalar throws its own syntax
    // error first, for instance "nul" or 1e999. Arrays and objects are not entered, so their error
    // points just before the bracket.
    [[noreturn]] void invalid_type(std::string_view expecting) override {
        before_value();
        int c = peek_ws();
        std::string found;
        switch (c) {
            case 'n': ++i_; parse_ident("ull"); found = "null"; break;
            case 't': ++i_; parse_ident("rue"); found = "boolean `true`"; break;
            case 'f': ++i_; parse_ident("alse"); found = "boolean `false`"; break;
            case '"': {
                ++i_;
                std::string str;
                parse_str(&str);
                found = describe_string(str);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            case -1: peek_error("EOF while parsing a value");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    found = describe_number(parse_number());
                    break;
                }
                peek_error("expected value");
        }
        error("invalid type: " + found + ", expected " + std::string(expecting));
    }

    // The position is the last character read, so a decoder that calls this after reading a value
    // points at that value's end.
    [[noreturn]] void fail(std::string text) override { error(std::move(text)); }

    // After the top-level value only whitespace may follow.
    void finish() {
        if (peek_ws() != -1) peek_error("trailing characters");
    }

private:
    // ---- positions ----
    std::string position_text(size_t index) const {
        // Rescans the text from its start, a cost paid only when an error is raised. index is the
        // number of bytes counted as read and must not exceed the text's size.
        size_t line = 1, line_start = 0;
        for (size_t k = 0; k < index; ++k)
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        // UTF-8 continuation bytes are not counted, so a two-byte character such as C3 A9 moves
        // the column by one.
        size_t column = 0;
        for (size_t k = line_start; k < index; ++k)
            if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
        return " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    // At the last character read.
    [[noreturn]] void error(std::string text) const { throw DecodeError(text + position_text(i_)); }
    // At the character about to be read.
    [[noreturn]] void peek_error(std::string text) const {
        // Counts the next byte as read: in "[1,]" the bracket is at index 3 and the error says
        // column 4. At the end of the text there is no such byte, so the size is used.
        throw DecodeError(text + position_text(i_ < s_.size() ? i_ + 1 : s_.size()));
    }

    // ---- scanning ----
    int peek_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            // The cast keeps bytes from 0x80 up positive, so none of them can be mistaken for the
            // -1 that marks the end.
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    void before_value() {
        if (!need_colon_) return;
        int c = peek_ws();
        if (c == ':') {
            ++i_;
            need_colon_ = false;
            return;
        }
        if (c == -1) peek_error("EOF while parsing an object");
        peek_error("expected `:`");
    }

    void enter() {
        // The budget starts at 128 and fails on reaching 0, so 127 containers can be open at once
        // and the 128th fails. The check comes before the increment, which puts the error on the
        // opening bracket.
        if (--budget_ == 0) peek_error("recursion limit exceeded");
        ++i_;
        first_.push_back(true);
    }
    void leave() {
        ++budget_;
        first_.pop_back();
    }

    void parse_ident(std::string_view rest) {
        for (char want : rest) {
            if (i_ >= s_.size()) error("EOF while parsing a value");
            // The wrong character is consumed before the comparison, so "nux" fails at column 3.
            // What follows a complete word is not looked at here; the next call meets it.
            if (s_[i_++] != want) error("expected ident");
        }
    }

    // ---- numbers ----
    bool digit_next() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

    // Validates one number (positioned at '-' or a digit) and returns its value.
    // Without check_range (skipped values) a huge exponent is not an error.
    Number parse_number(bool check_range = true) {
        size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        if (i_ >= s_.size()) error("EOF while parsing a value");
        char first = s_[i_++];
        if (first == '0') {
            // JSON allows no leading zeros: "01" fails on the 1, while "0", "0.5" and "0e1" go on.
            if (digit_next()) peek_error("invalid number");
        } else if (first >= '1' && first <= '9') {
            while (digit_next()) ++i_;
        } else {
            error("invalid number");
        }
        // Marks the end of the integer digits, before any point or exponent. The integer
        // conversion and the range decision below both use it.
        size_t int_end = i_;
        bool is_float = false;
        long long exp10 = 0;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            if (!digit_next()) {
                if (i_ < s_.size()) peek_error("invalid number");
                peek_error("EOF while parsing a value");
            }
            while (digit_next()) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            bool neg_exp = false;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) neg_exp = s_[i_++] == '-';
            if (i_ >= s_.size()) error("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
                // Consumes the offending character so that error() points at it: "1ex" fails at
                // column 3.
                ++i_;
                error("invalid number");
            }
            while (digit_next()) {
                // Later exponent digits are still consumed but no longer added once the value
                // reaches 100000, so exp10 stays at or below 999999 and cannot overflow.
                if (exp10 < 100000) exp10 = exp10 * 10 + (s_[i_] - '0');
                ++i_;
            }
            if (neg_exp) exp10 = -exp10;
        }
        std::string_view text = s_.substr(start, i_ - start);
        Number n;
        if (!is_float) {
            // The sign is cut off because std::from_chars accepts no minus for an unsigned type.
            std::string_view digits = s_.substr(negative ? start + 1 : start, int_end - (negative ? start + 1 : start));
            uint64_t mag = 0;
            auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
            // Integers beyond 64 bits fail this conversion and fall through to Float, as
            // 18446744073709551616 does.
            if (res.ec == std::errc()) {
                if (!negative) {
                    n.type = Number::Type::Unsigned;
                    n.u = mag;
                    return n;
                }
                // Zero is excluded so that "-0" becomes the float -0.0, since an integer cannot
                // hold the sign. A magnitude above 2^63, as in -9223372036854775809, also becomes
                // a float.
                if (mag != 0 && mag <= (uint64_t{1} << 63)) {
                    n.type = Number::Type::Signed;
                    // 2^63 has no positive int64_t, so negating it after the cast would overflow;
                    // the minimum is returned directly.
                    n.i = mag == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                     : -static_cast<int64_t>(mag);
                    return n;
                }
            }
        }
        n.type = Number::Type::Float;
        auto res = std::from_chars(text.data(), text.data() + text.size(), n.f);
        // from_chars reports the same error for too large and too small and leaves n.f unchanged,
        // so the digits decide which it was. For 1e400, lead is 1 and 1 + 400 is above 0:
        // overflow. For 0.001e-400, lead is -2 and the sum is -402: zero.
        if (res.ec == std::errc::result_out_of_range) {
            // Overflow is an error; a value too small to represent is zero.
            size_t m = negative ? start + 1 : start;
            long long lead = 0;  // decimal exponent of the first significant digit, plus one
            bool found = false;
            for (size_t k = m; k < int_end; ++k) {
                if (!found && s_[k] != '0') {
                    found = true;
                    lead = static_cast<long long>(int_end - k);
                }
            }
            if (!found && int_end < s_.size() && s_[int_end] == '.') {
                for (size_t k = int_end + 1; k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; ++k)
                    if (s_[k] != '0') {
                        // Counts the zeros between the point and the first non-zero digit: 0.001
                        // gives -2.
                        lead = -static_cast<long long>(k - int_end - 1);
                        break;
                    }
            }
            if (lead + exp10 > 0 && check_range) error("number out of range");
            n.f = negative ? -0.0 : 0.0;
        }
        return n;
    }

    // ---- strings ----
    static int hex_val(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    unsigned decode_hex_escape() {
        if (i_ + 4 > s_.size()) {
            i_ = s_.size();
            error("EOF while parsing a string");
        }
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            int v = hex_val(s_[i_++]);
            if (v < 0) error("invalid escape");
            // Each digit shifts in four bits: 00e9 goes through 0, 0, 0xE and ends as 0xE9.
            n = (n << 4) | static_cast<unsigned>(v);
        }
        return n;
    }

    // Reads the rest of a string after its opening quote. With out == nullptr the string is only
    // checked for what a skipped value needs (escapes, control characters, its end).
    void parse_str(std::string* out) {
        // Each pass takes one run of plain bytes and then the quote, escape or control character
        // that stopped it. Runs stop only at ASCII bytes or the end of the text, so a valid
        // multi-byte character is never split between two UTF-8 checks.
        for (;;) {
            size_t run = i_;
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (out) {
                std::string_view chunk = s_.substr(run, i_ - run);
                // Raw bytes that are not UTF-8: reported at the end of the run that holds them.
                if (!is_valid_utf8(chunk)) error("invalid unicode code point");
                out->append(chunk);
            }
            if (i_ >= s_.size()) error("EOF while parsing a string");
            char c = s_[i_];
            if (c == '"') {
                ++i_;
                return;
            }
            if (c != '\\') {
                // Raw control characters must be written as escapes in JSON. Consuming the byte
                // first makes the position include it.
                ++i_;
                error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            ++i_;
            parse_escape(out);
        }
    }

    void parse_escape(std::string* out) {
        if (i_ >= s_.size()) error("EOF while parsing a string");
        char c = s_[i_++];
        char plain;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': parse_unicode_escape(out); return;
            default: error("invalid escape");
        }
        if (out) out->push_back(plain);
    }

    void parse_unicode_escape(std::string* out) {
        unsigned n = decode_hex_escape();
        if (!out) return;  // skipped strings: the digits only need to be hex
        // A low surrogate is valid only as the second half of a pair, which is read further down,
        // so one met here is an error.
        if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(*out, n);
            return;
        }
        if (i_ >= s_.size()) error("EOF while parsing a string");
        if (s_[i_] != '\\') {
            ++i_;
            error("unexpected end of hex escape");
        }
        ++i_;
        if (i_ >= s_.size()) error("EOF while parsing a string");
        if (s_[i_] != 'u') {
            ++i_;
            error("unexpected end of hex escape");
        }
        ++i_;
        unsigned n2 = decode_hex_escape();
        if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
        append_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    // Only a view: the text must outlive the source.
    std::string_view s_;
    size_t i_ = 0;
    int budget_ = kNestingBudget;
    bool need_colon_ = false;
    // One flag per open container, innermost last, true until its first entry is asked for.
    // enter() and leave() keep it in step with budget_.
    std::vector<bool> first_;
};

// Skips one value of any depth with an explicit stack: deep values under unknown keys neither
// use the nesting budget nor the machine stack.
void TextSource::skip_value() {
    before_value();
    // Holds the opening bracket of each container entered here, in place of first_ and budget_,
    // which stay untouched.
    std::vector<char> stack;
    for (;;) {
        // One value.
        int c = peek_ws();
        bool opened = false;
        switch (c) {
            case 'n': ++i_; parse_ident("ull"); break;
            case 't': ++i_; parse_ident("rue"); break;
            case 'f': ++i_; parse_ident("alse"); break;
            case '"': ++i_; parse_str(nullptr); break;
            case '[': case '{':
                ++i_;
                stack.push_back(static_cast<char>(c));
                opened = true;
                break;
            case -1: peek_error("EOF while parsing a value");
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    (void)parse_number(false);
                    break;
                }
                peek_error("expected value");
        }
        // What follows it: a closing bracket (maybe several), a comma, or the first entry of a
        // container just opened.
        bool accept_comma = !opened;
        // In [1,[2]], the brackets after the 2 are both closed by this loop before any new value
        // is looked for.
        for (;;) {
            // The skipped value is complete. What follows it is left to the caller's next_key(),
            // next_element() or finish().
            if (stack.empty()) return;
            char frame = stack.back();
            int d = peek_ws();
            if (d == ',' && accept_comma) {
                ++i_;
                // What may follow a comma, with the texts the reading path gives.
                int after = peek_ws();
                if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) peek_error("trailing comma");
                if (after == -1) peek_error("EOF while parsing a value");
                break;
            }
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++i_;
                stack.pop_back();
                // A closed container is itself a finished entry of its parent, so a comma may now
                // follow.
                accept_comma = true;
                continue;
            }
            if (d == -1) peek_error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (accept_comma) peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            // Reached only just after an opening bracket, with the first entry still unread.
            break;
        }
        // The stack cannot be empty here, as that case returned above. In an object the key and
        // colon are consumed now, without need_colon_, so the outer loop always starts at a value.
        if (stack.back() == '{') {
            int k = peek_ws();
            if (k == '"') {
                ++i_;
                parse_str(nullptr);
            } else if (k == -1) {
                peek_error("EOF while parsing an object");
            } else {
                peek_error("key must be a string");
            }
            int colon = peek_ws();
            if (colon == ':') ++i_;
            else if (colon == -1) peek_error("EOF while parsing an object");
            else peek_error("expected `:`");
        }
    }
}

}  // namespace

Status decode_text_with(std::string_view text, const std::function<void(Source&)>& body) {
    try {
        TextSource src(text);
        // body must consume exactly one value, because finish() refuses anything but whitespace
        // after it. Only DecodeError is turned into a Status; other exceptions pass through to the
        // caller.
        body(src);
        src.finish();
        return {};
    } catch (const DecodeError& e) {
        return err(e.text());
    }
}

Result<nlohmann::json> parse(std::string_view text) {
    nlohmann::json out;
    // A failure part way leaves nothing half-built for the caller, since out is returned only on
    // success.
    Status st = decode_text_with(text, [&](Source& s) { out = s.read_any(); });
    if (!st) return err(st.error());
    return out;
}

}  // namespace zirv::json
