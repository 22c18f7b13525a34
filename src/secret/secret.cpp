#include "secret/secret.h"

#include "secret/protector.h"
#include "util/console.h"
#include "util/text.h"

namespace zirv {
namespace {

constexpr std::string_view kPrefix = "enc:v1:";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Result<std::string> decode_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return err("hex の長さが不正");
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value(hex[i]);
        int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return err("invalid digit found in string");
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

}  // namespace

Result<std::string> protect_secret(std::string_view plain) {
    if (plain.empty()) return std::string();
    auto blob = current_secret_protector()->protect(plain);
    if (!blob) return err("CryptProtectData が失敗");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(kPrefix);
    out.reserve(kPrefix.size() + blob->size() * 2);
    for (unsigned char b : *blob) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::string unprotect_secret(std::string_view stored) {
    if (stored.size() < kPrefix.size() || stored.substr(0, kPrefix.size()) != kPrefix)
        return std::string(stored);
    auto fail = [](const std::string& why) {
        err_line("[secret] 復号できませんでした（入力し直しが必要です）: " + why);
        return std::string();
    };
    auto blob = decode_hex(stored.substr(kPrefix.size()));
    if (!blob) return fail(blob.error());
    auto plain = current_secret_protector()->unprotect(*blob);
    if (!plain) return fail("CryptUnprotectData が失敗");
    return lossy_utf8(*plain);
}

}  // namespace zirv
