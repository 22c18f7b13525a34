/*
 * Words the found half of the reader's "invalid type" and "invalid value" messages. A number is
 * labelled integer or floating point by its stored type, and a float passes through
 * shortest_double so its text still looks like a float. A string is quoted and its control
 * characters are written as escapes. These functions keep no state and throw no DecodeError; the
 * caller adds the expected type and raises the error.
 */
#include "json/source.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/text.h"

namespace zirv::json {
namespace {

// std::to_chars without a format gives the shortest digits that read back as the same double. NaN
// and infinity return early because the steps below would append ".0" to them.
std::string shortest_double(double f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, f);
    std::string s(buf, res.ptr);
    // Exponents as "e16" / "e-7" rather than printf's "e+16" / "e-07".
    if (auto e = s.find('e'); e != std::string::npos) {
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    // Keeps a whole float distinct from an integer: 5.0 arrives as "5" and leaves as "5.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Type::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Type::Float: return "floating point `" + shortest_double(n.f) + "`";
    }
    return {};
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 control characters (U+0080..U+009F) are not printable either.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(s[i + 1]));
            out += buf;
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

}  // namespace zirv::json
