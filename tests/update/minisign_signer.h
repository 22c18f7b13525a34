// Test-side minisign signer: makes key pairs at run time (no secret key is ever committed) and
// signs data in both signature forms, so the verifier meets real minisign files.
#pragma once

#include <sodium.h>

#include <cstring>
#include <string>

#include "update/minisign.h"

namespace zirv::test {

struct MinisignKeys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char id[8];

    MinisignKeys() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }

    std::string hex_id() const {
        static const char* d = "0123456789ABCDEF";
        std::string s;
        for (int i = 7; i >= 0; --i) { s += d[id[i] >> 4]; s += d[id[i] & 15]; }
        return s;
    }

    // Base64 of the whole public-key file, the form the program is configured with.
    std::string public_key_config() const {
        std::string raw = "Ed";
        raw.append(reinterpret_cast<const char*>(id), 8);
        raw.append(reinterpret_cast<const char*>(pk), 32);
        std::string file = "untrusted comment: minisign public key " + hex_id() + "\n" +
                           update::base64_encode(raw) + "\n";
        return update::base64_encode(file);
    }

    // Base64 of a whole signature file. `prehash` selects the "ED" form.
    std::string sign(const std::string& data, bool prehash = true,
                     const std::string& trusted = "timestamp:1760000000\tfile:zirv.zip") const {
        unsigned char sig[crypto_sign_BYTES];
        if (prehash) {
            unsigned char digest[crypto_generichash_BYTES_MAX];
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                               data.size(), nullptr, 0);
            crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
        } else {
            crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size(), sk);
        }
        std::string line = prehash ? "ED" : "Ed";
        line.append(reinterpret_cast<const char*>(id), 8);
        line.append(reinterpret_cast<const char*>(sig), sizeof sig);
        std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
        global_msg += trusted;
        unsigned char global[crypto_sign_BYTES];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                             global_msg.size(), sk);
        std::string file = "untrusted comment: signature from minisign secret key\n" +
                           update::base64_encode(line) + "\ntrusted comment: " + trusted + "\n" +
                           update::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) +
                           "\n";
        return update::base64_encode(file);
    }
};

}  // namespace zirv::test
