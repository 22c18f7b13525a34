// The user's secret key, kept in the Secret Service (the desktop keyring) as 64 hex digits.
#include <libsecret/secret.h>
#include <sodium.h>

#include <string>

#include "secret/protector.h"

namespace zirv {
namespace {

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "org.zirv.ZIRV.SecretKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* kPurpose = "enc-v1";

std::string take_error(GError* e) {
    std::string text = e && e->message ? e->message : "unknown Secret Service error";
    if (e) g_error_free(e);
    return text;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class KeyringKeyProvider : public SecretKeyProvider {
public:
    Result<std::optional<SecretKey>> fetch(bool create) override {
        GError* error = nullptr;
        gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose",
                                                    kPurpose, nullptr);
        if (error) return err(take_error(error));
        if (stored) {
            std::string_view hex(stored);
            SecretKey key{};
            bool good = hex.size() == key.size() * 2;
            for (size_t i = 0; good && i < key.size(); ++i) {
                int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
                if (hi < 0 || lo < 0) good = false;
                else key[i] = static_cast<unsigned char>((hi << 4) | lo);
            }
            secret_password_free(stored);
            // A damaged entry is never replaced: what it protected could not be read again.
            if (!good) return err("the stored secret key is damaged");
            return std::optional<SecretKey>(key);
        }
        if (!create) return std::optional<SecretKey>();

        if (sodium_init() < 0) return err("libsodium could not be initialised");
        SecretKey key;
        crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
        std::string hex(key.size() * 2, '\0');
        sodium_bin2hex(hex.data(), hex.size() + 1, key.data(), key.size());
        gboolean stored_ok = secret_password_store_sync(
            key_schema(), SECRET_COLLECTION_DEFAULT, "ZIRV secret key", hex.c_str(), nullptr,
            &error, "purpose", kPurpose, nullptr);
        sodium_memzero(hex.data(), hex.size());
        if (!stored_ok || error) {
            sodium_memzero(key.data(), key.size());
            return err(take_error(error));
        }
        return std::optional<SecretKey>(key);
    }
};

}  // namespace

std::shared_ptr<SecretKeyProvider> make_platform_key_provider() {
    return std::make_shared<KeyringKeyProvider>();
}

}  // namespace zirv
