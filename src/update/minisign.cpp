/*
 * Checks minisign signatures over bytes in memory or a mapped file, and converts base64 both ways.
 * The configured key and the signature are each base64 around a small text file whose lines hold
 * base64 again, so parsing decodes, splits with lines_of and decodes once more. Data passes only
 * when two checks succeed with the same key: one over the data or its digest, the other over the
 * signature joined to the trusted comment. verify_file hands its mapping to verify, so both follow
 * the same rules.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cstring>
#include <vector>

#include "util/safe_file.h"

namespace zirv::update {
namespace {

// Two algorithm letters, an 8-byte key id, then the key or the signature: 42 and 74 bytes in
// total. The code below therefore reads the id at offset 2 and the rest at offset 10.
constexpr size_t kKeyBytes = 2 + 8 + 32;
constexpr size_t kSigBytes = 2 + 8 + 64;

bool sodium_ready() {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure. The static makes it run once, even with several threads calling.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, but blank lines in between are kept, so line positions hold.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
    sodium_ready();
    // This length counts the ending NUL: 3 bytes encode to 4 characters and give 5.
    const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(len, '\0');
    sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);  // drop the terminating NUL
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    sodium_ready();
    // Four characters carry three bytes, and the extra 3 cover a remainder: the 56 characters of a
    // 42-byte key get 45 bytes of room.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder can stop at a foreign character and still report success.
    // Comparing `end` with the end of the text is what rejects trailing junk.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return err("invalid base64");
    out.resize(len);
    return out;
}

Result<PublicKey> parse_public_key(std::string_view configured) {
    std::string key_line;
    // A bare key line is valid base64 too, so decoding alone can't tell the two forms apart; the
    // comment prefix decides.
    if (auto file = base64_decode(configured); file && starts_with(*file, "untrusted comment:")) {
        auto lines = lines_of(*file);
        if (lines.size() < 2) return err("invalid public key");
        key_line = std::string(lines[1]);
    } else {
        key_line = std::string(configured);
    }
    auto raw = base64_decode(key_line);
    if (!raw || raw->size() != kKeyBytes || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return err("invalid public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Status verify(std::string_view data, std::string_view signature, const PublicKey& key) {
    if (!sodium_ready()) return err(std::string(kVerificationFailed));
    const Error failed{std::string(kVerificationFailed)};

    auto file = base64_decode(signature);
    if (!file) return failed;
    auto lines = lines_of(*file);
    // untrusted comment, signature, trusted comment, global signature
    if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:")) return failed;
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!starts_with(lines[2], kTrusted)) return failed;

    auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != kSigBytes) return failed;
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return failed;
    // The id is only a label that allows a clearer error; the proof that the key matches is the
    // signature check below.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return err(std::string(kWrongKey));
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    bool ok;
    if (prehashed) {
        // With no key and the full 64 bytes of output this is BLAKE2b-512. The length enters the
        // hash itself, so a shorter digest would not be a prefix of this one.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data()) == 0;
    } else {
        ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), key.key.data()) == 0;
    }
    if (!ok) return failed;

    // The trusted comment is signed together with the signature, so it cannot be swapped.
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return failed;
    // The signed bytes are the 64 of the signature and the comment text without its prefix or line
    // end: a comment "abc" makes 67 bytes.
    std::string signed_part(sig->data() + 10, 64);
    signed_part.append(lines[2].substr(kTrusted.size()));
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_part.data()),
                                    signed_part.size(), key.key.data()) != 0)
        return failed;
    return {};
}

Status verify_file(const std::filesystem::path& file, std::string_view signature, const PublicKey& key) {
    const Error failed{std::string(kVerificationFailed)};
    // Only a regular file, and never a wait on anything else in its place.
    int fd = open_regular_file(file, O_RDONLY);
    if (fd < 0) return failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return failed;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file is checked as empty data and still needs a
    // valid signature.
    if (size == 0) {
        ::close(fd);
        return verify({}, signature, key);
    }
    // The mapping stays valid after the descriptor is closed, but must last until verify returns,
    // since verify reads straight from it.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return failed;
    Status result = verify(std::string_view(static_cast<const char*>(map), size), signature, key);
    ::munmap(map, size);
    return result;
}

}  // namespace zirv::update
