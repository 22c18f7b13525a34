/*
 * Encrypts and decrypts secret bytes under one key, which is fetched from a provider on first need
 * and kept in memory until the protector is destroyed. Both directions go through key(), which
 * hands out a copy that its caller wipes after use. The process-wide protector sits in a slot
 * behind its own mutex, is built over the platform's key store on first use and can be swapped.
 * The mutexes are not recursive, so a provider must not call back into the protector that is
 * asking it.
 */
#include "secret/protector.h"

#include <sodium.h>

#include <utility>

namespace zirv {
namespace {

// Authenticated with each blob but not stored in it: changing this text makes existing blobs fail
// to open.
constexpr std::string_view kAssociated = "zirv enc:v1";
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(std::tuple_size_v<SecretKey> == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

bool sodium_ready() {
    // sodium_init gives 1 when it has already run, so only a negative result is failure. The
    // static keeps the first answer, failure included.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::mutex& current_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<SecretProtector>& current_slot() {
    static std::shared_ptr<SecretProtector> p;
    return p;
}

}  // namespace

KeyedProtector::KeyedProtector(std::shared_ptr<SecretKeyProvider> provider)
    : provider_(std::move(provider)) {}

KeyedProtector::~KeyedProtector() {
    if (key_) sodium_memzero(key_->data(), key_->size());
}

// The lock is held through the fetch, so callers that arrive together share one fetch instead of
// each making a key. Only success is cached; after an error or a missing key the next call asks
// again.
KeyedProtector::KeyOutcome KeyedProtector::key(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return {key_, {}, false};
    if (!provider_) return {std::nullopt, "no key provider", true};
    auto fetched = provider_->fetch(create);
    if (!fetched) return {std::nullopt, fetched.error(), true};
    if (!*fetched) return {std::nullopt, "no key stored", false};
    key_ = **fetched;
    sodium_memzero(fetched->value().data(), fetched->value().size());
    return {key_, {}, false};
}

Status KeyedProtector::prepare(bool create) {
    auto k = key(create);
    if (!k.key) return err(k.error);
    sodium_memzero(k.key->data(), k.key->size());
    return {};
}

Result<std::string> KeyedProtector::protect(std::string_view plain) {
    if (!sodium_ready()) return err("libsodium could not be initialised");
    auto k = key(true);
    if (!k.key) return err(k.error);
    std::string out(kNonce + plain.size() + kTag, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The nonce goes in first because encryption reads it from there. It must be fresh for each
    // call, as reuse under one key breaks the cipher. A 5-byte secret gives 24 + 5 + 16 = 45
    // bytes.
    randombytes_buf(o, kNonce);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        o + kNonce, &written, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(kAssociated.data()), kAssociated.size(), nullptr, o,
        k.key->data());
    sodium_memzero(k.key->data(), k.key->size());
    out.resize(kNonce + written);
    return out;
}

Unprotected KeyedProtector::unprotect(std::string_view blob) {
    if (!sodium_ready()) return {std::nullopt, "libsodium could not be initialised", true};
    // Keeps the unsigned subtraction below from wrapping, and rejects a short blob without asking
    // for the key. Exactly 40 bytes is valid: an empty secret.
    if (blob.size() < kNonce + kTag) return {std::nullopt, "protected value too short", false};
    auto k = key(false);
    if (!k.key) return {std::nullopt, k.error, k.unavailable};
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
    std::string out(blob.size() - kNonce - kTag, '\0');
    unsigned long long written = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(out.data()), &written, nullptr, b + kNonce,
        blob.size() - kNonce, reinterpret_cast<const unsigned char*>(kAssociated.data()),
        kAssociated.size(), b, k.key->data());
    sodium_memzero(k.key->data(), k.key->size());
    if (rc != 0) {
        sodium_memzero(out.data(), out.size());
        return {std::nullopt, "authentication failed", false};
    }
    out.resize(written);
    return {std::move(out), {}, false};
}

Result<std::optional<SecretKey>> MemoryKeyProvider::fetch(bool create) {
    std::lock_guard lock(mutex_);
    ++fetches_;
    if (!key_ && create) {
        if (!sodium_ready()) return err("libsodium could not be initialised");
        SecretKey k;
        crypto_aead_xchacha20poly1305_ietf_keygen(k.data());
        key_ = k;
    }
    return key_;
}

int MemoryKeyProvider::fetch_count() const {
    std::lock_guard lock(mutex_);
    return fetches_;
}

std::shared_ptr<SecretProtector> current_secret_protector() {
    std::lock_guard lock(current_mutex());
    auto& slot = current_slot();
    if (!slot) slot = std::make_shared<KeyedProtector>(make_platform_key_provider());
    return slot;
}

// Gives null when no protector had been built yet. Setting null makes the next
// current_secret_protector() build the platform one afresh.
std::shared_ptr<SecretProtector> set_secret_protector(std::shared_ptr<SecretProtector> protector) {
    std::lock_guard lock(current_mutex());
    return std::exchange(current_slot(), std::move(protector));
}

Status prepare_secret_protection(bool create) {
    // The slot's mutex is already released when prepare runs, so a slow key store does not block
    // others from getting the protector.
    return current_secret_protector()->prepare(create);
}

}  // namespace zirv
