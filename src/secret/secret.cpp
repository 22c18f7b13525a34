/*
 * Converts secrets between plain text and the prefixed hex kept in files, and decides what a save
 * writes when the key store cannot be used. FileSecret remembers the file's value and the plain
 * text it gave, so that a save can hand the old value back. The order is load, then stored_form
 * for a save, then saved once the file holds the new value.
 */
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
        // For "4f", hi is 4 and lo is 15, which gives the byte 0x4f.
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

}  // namespace

Result<std::string> protect_secret(std::string_view plain) {
    if (plain.empty()) return std::string();
    auto blob = current_secret_protector()->protect(plain);
    if (!blob) {
        // The caller's error stays the bare platform text; the reason (a locked keyring, one that
        // does not answer) is only written here.
        err_line("[secret] 暗号化できませんでした: " + blob.error());
        return err("CryptProtectData が失敗");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(kPrefix);
    out.reserve(kPrefix.size() + blob->size() * 2);
    // The byte must be unsigned: a negative char shifted right would index before the digits. A
    // 45-byte blob becomes 7 + 90 = 97 characters.
    for (unsigned char b : *blob) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

ReadSecret read_secret(std::string_view stored) {
    if (stored.size() < kPrefix.size() || stored.substr(0, kPrefix.size()) != kPrefix)
        return {std::string(stored), false, {}};
    auto fail = [](const std::string& why) {
        err_line("[secret] 復号できませんでした（入力し直しが必要です）: " + why);
        // key_unavailable stays false here, so FileSecret does not hold on to the damaged value
        // and a later save replaces it.
        return ReadSecret{};
    };
    auto blob = decode_hex(stored.substr(kPrefix.size()));
    if (!blob) return fail(blob.error());
    auto opened = current_secret_protector()->unprotect(*blob);
    // Tested before plain, which is missing in both kinds of failure; only this one lets the
    // stored value survive.
    if (opened.key_unavailable) {
        err_line("[secret] キーリングを使えないため読めませんでした（保存済みの値はそのまま残します）: " +
                 opened.error);
        return {std::string(), true, opened.error};
    }
    if (!opened.plain) return fail("CryptUnprotectData が失敗");
    return {lossy_utf8(*opened.plain), false, {}};
}

std::string unprotect_secret(std::string_view stored) { return read_secret(stored).plain; }

std::string FileSecret::load(std::string_view stored) {
    ReadSecret read = read_secret(stored);
    stored_ = stored;
    plain_ = read.plain;
    unreadable_ = read.key_unavailable;
    reason_ = std::move(read.reason);
    return std::move(read.plain);
}

Result<std::string> FileSecret::stored_form(std::string_view plain, bool sets) const {
    // An unreadable secret loads as empty text, so clearing it looks the same as leaving it alone;
    // only `sets` tells them apart.
    const bool unchanged = !sets && plain == plain_;
    // Written back without asking the key store: it may still be locked, and the value is good.
    if (unreadable_ && unchanged) return stored_;
    auto protected_form = protect_secret(plain);
    if (protected_form) return protected_form;
    // The two are equal when the file held unprotected text: "abc" loaded as "abc" goes back as
    // "abc" if encryption fails.
    if (unchanged && !plain.empty() && stored_ == plain_) return stored_;
    return protected_form;
}

void FileSecret::saved(std::string_view plain, std::string_view stored) {
    // Compared before stored_ is overwritten. Writing the same unread value back keeps it marked
    // unreadable; a different value ends that.
    unreadable_ = unreadable_ && stored == stored_;
    stored_ = stored;
    plain_ = plain;
}

}  // namespace zirv
