// What protects a secret's bytes before they are stored, and the key source it relies on.
// protect_secret / unprotect_secret (secret/secret.h) add the stored text form on top.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv {

// How long a caller waits for the platform key store before it gives that request up.
inline constexpr std::chrono::seconds kKeyringAnswerLimit{3};

// What unprotect gave: the plain bytes, or why not.
struct Unprotected {
    std::optional<std::string> plain;
    std::string error;
    // The key store could not be used (locked, absent, not answering): the blob itself may be
    // good, and a later run may read it. Otherwise the blob is damaged or another user's.
    bool key_unavailable = false;
};

// Turns secret bytes into an opaque protected blob and back.
class SecretProtector {
public:
    virtual ~SecretProtector() = default;
    virtual Result<std::string> protect(std::string_view plain) = 0;
    virtual Unprotected unprotect(std::string_view blob) = 0;
    // Makes the next protect/unprotect work without reaching a slow outside service (for example
    // fetching a key ahead of time, before a lock is taken). `create`: allow making a new key.
    virtual Status prepare(bool create) { (void)create; return {}; }
};

// One user's symmetric key (XChaCha20-Poly1305).
using SecretKey = std::array<unsigned char, 32>;

// Where the user's key lives. fetch(false) gives an empty optional only when the store says for
// certain that it holds no key; fetch(true) creates and stores a fresh random key in that case. An
// error means the store could not be used (its own reason): no key is made then.
class SecretKeyProvider {
public:
    virtual ~SecretKeyProvider() = default;
    virtual Result<std::optional<SecretKey>> fetch(bool create) = 0;
};

// Authenticated encryption under the provider's key. The blob is a random 24-byte nonce followed
// by the ciphertext and its 16-byte tag. The key is fetched once and then kept in memory.
class KeyedProtector : public SecretProtector {
public:
    explicit KeyedProtector(std::shared_ptr<SecretKeyProvider> provider);
    ~KeyedProtector() override;

    Result<std::string> protect(std::string_view plain) override;
    Unprotected unprotect(std::string_view blob) override;
    Status prepare(bool create) override;

private:
    struct KeyOutcome {
        std::optional<SecretKey> key;
        std::string error;
        bool unavailable = false;  // the provider failed, rather than having no key
    };
    KeyOutcome key(bool create);

    std::shared_ptr<SecretKeyProvider> provider_;
    std::mutex mutex_;
    std::optional<SecretKey> key_;
};

// A key kept in memory only: tests, and a second "user" with another key.
class MemoryKeyProvider : public SecretKeyProvider {
public:
    MemoryKeyProvider() = default;
    explicit MemoryKeyProvider(const SecretKey& key) : key_(key) {}
    Result<std::optional<SecretKey>> fetch(bool create) override;
    int fetch_count() const;

private:
    mutable std::mutex mutex_;
    std::optional<SecretKey> key_;
    int fetches_ = 0;
};

// The key store of this platform (on Linux the Secret Service). Defined by the platform library.
std::shared_ptr<SecretKeyProvider> make_platform_key_provider();

// The protector that protect_secret / unprotect_secret use: the platform one (KeyedProtector over
// make_platform_key_provider) unless replaced. Returns the one it replaces.
std::shared_ptr<SecretProtector> current_secret_protector();
std::shared_ptr<SecretProtector> set_secret_protector(std::shared_ptr<SecretProtector> protector);

// Fetches the key ahead of time (see SecretProtector::prepare). Callers that will protect a secret
// while holding a lock call this first, without the lock.
Status prepare_secret_protection(bool create);

}  // namespace zirv
