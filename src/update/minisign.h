// Verification of minisign signatures with libsodium: the update package must be signed by the
// key the program was built with before a single byte of it is unpacked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv::update {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kWrongKey =
    "The signature was created with a different key than the one provided";

// Reads the configured key: base64 of a whole minisign public-key file (comment line and key
// line). A bare key line (base64 of the 42-byte key) is accepted too.
Result<PublicKey> parse_public_key(std::string_view configured);

// Checks `data` against `signature`, base64 of a whole minisign signature file: the signature
// line (legacy "Ed" over the data, or prehashed "ED" over its BLAKE2b-512 digest), the trusted
// comment and the global signature over signature and trusted comment. Any flaw gives
// kVerificationFailed; a signature by another key gives kWrongKey.
Status verify(std::string_view data, std::string_view signature, const PublicKey& key);
// The same for the contents of a file, which is mapped rather than read into memory. A file that
// cannot be read gives kVerificationFailed.
Status verify_file(const std::filesystem::path& file, std::string_view signature, const PublicKey& key);

// Standard base64 with padding, as minisign and the release records use it.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace zirv::update
