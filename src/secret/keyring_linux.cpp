// The user's secret key, kept in the Secret Service (the desktop keyring) as 64 hex digits.
//
// The keyring is often slow, locked or absent on ordinary desktops, and a Secret Service can wait
// for ever on a dialog nobody answers. So every request runs on one thread of its own and the
// caller waits for it only a short, fixed time; the keyring is never asked to unlock or to make a
// new keyring (both show dialogs); and a new key is only made after the default keyring has said,
// unlocked, that it holds none and no other keyring lists one, locked or not.
#include <libsecret/secret.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "secret/protector.h"
#include "util/thread.h"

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

// The same attributes without the schema's name. Gnome-keyring matches the items of a keyring that
// has been locked since it was loaded by hashes of their older attributes only, and the schema's
// name is not among them: searching with it, our key in such a keyring would not be found.
const SecretSchema* search_schema() {
    static const SecretSchema schema = {
        "org.zirv.ZIRV.SecretKey",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* kPurpose = "enc-v1";

bool is_ours(SecretItem* item) {
    gchar* name = secret_item_get_schema_name(item);
    const bool ours = name && std::string_view(name) == key_schema()->name;
    g_free(name);
    return ours;
}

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

template <class T>
struct GObjectPtr {
    T* p = nullptr;
    GObjectPtr() = default;
    explicit GObjectPtr(T* q) : p(q) {}
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() {
        if (p) g_object_unref(p);
    }
};

struct ObjectList {
    GList* list = nullptr;
    explicit ObjectList(GList* l) : list(l) {}
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

std::string object_path(gpointer proxy) {
    const gchar* p = g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
    return p ? p : "";
}

std::string collection_label(SecretCollection* c) {
    gchar* label = secret_collection_get_label(c);
    std::string text = label && *label ? label : object_path(c);
    g_free(label);
    return text;
}

Result<SecretKey> parse_key(std::string_view hex) {
    SecretKey key{};
    bool good = hex.size() == key.size() * 2;
    for (size_t i = 0; good && i < key.size(); ++i) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) good = false;
        else key[i] = static_cast<unsigned char>((hi << 4) | lo);
    }
    // A damaged entry is never replaced: what it protected could not be read again.
    if (!good) return err("the secret key stored in the keyring is damaged");
    return key;
}

// One look at the keyring, on the keyring thread. A fresh connection each time: the cached
// "locked" state of an older one is not updated while nothing runs its main loop.
Result<std::optional<SecretKey>> fetch_now(bool create) {
    GError* error = nullptr;
    GObjectPtr<SecretService> service(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr,
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
        nullptr, &error));
    if (!service.p) return err(take_error(error));

    GHashTable* attributes = secret_attributes_build(search_schema(), "purpose", kPurpose, nullptr);
    // Locked items are listed too (without their secrets): a locked keyring must never look empty.
    ObjectList items(secret_service_search_sync(
        service.p, search_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error));
    g_hash_table_unref(attributes);
    if (error) return err(take_error(error));

    ObjectList collections(secret_service_get_collections(service.p));
    auto label_of_item = [&](SecretItem* item) {
        const std::string path = object_path(item);
        for (GList* c = collections.list; c; c = c->next) {
            const std::string prefix = object_path(c->data) + "/";
            if (path.starts_with(prefix)) return collection_label(SECRET_COLLECTION(c->data));
        }
        return path;
    };

    // A locked item cannot show whose it is: it may be our key, so it is never passed over.
    std::string locked_label;
    bool ours_without_secret = false;
    for (GList* i = items.list; i; i = i->next) {
        SecretItem* item = SECRET_ITEM(i->data);
        if (secret_item_get_locked(item)) {
            if (locked_label.empty()) locked_label = label_of_item(item);
            continue;
        }
        if (!is_ours(item)) continue;
        SecretValue* value = secret_item_get_secret(item);
        if (!value) {
            ours_without_secret = true;
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string hex(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        auto key = parse_key(hex);
        sodium_memzero(hex.data(), hex.size());
        if (!key) return err(key.error());
        return std::optional<SecretKey>(*key);
    }
    if (!locked_label.empty()) return err("the keyring \"" + locked_label + "\" is locked");
    // There is an entry, only its secret did not come: never make a second key beside it.
    if (ours_without_secret) return err("the keyring gave no secret for the stored key");

    // Not found. The search lists the items of locked keyrings too, so only the keyring a new key
    // would go into is left to ask: other locked keyrings (an old "Default keyring", a password
    // manager's closed database) hold nothing of ours and say nothing about our key.
    GObjectPtr<SecretCollection> target(
        secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                         nullptr, &error));
    if (error) return err(take_error(error));
    if (!target.p) return err("the Secret Service has no default keyring (no login keyring has been made yet)");
    if (secret_collection_get_locked(target.p))
        return err("the keyring \"" + collection_label(target.p) + "\" is locked");
    if (!create) return std::optional<SecretKey>();

    if (sodium_init() < 0) return err("libsodium could not be initialised");
    SecretKey key;
    crypto_aead_xchacha20poly1305_ietf_keygen(key.data());
    std::string hex(key.size() * 2, '\0');
    sodium_bin2hex(hex.data(), hex.size() + 1, key.data(), key.size());
    SecretValue* value = secret_value_new(hex.c_str(), -1, "text/plain");
    sodium_memzero(hex.data(), hex.size());
    GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", kPurpose, nullptr);
    GObjectPtr<SecretItem> item(secret_item_create_sync(target.p, key_schema(), attrs, "ZIRV secret key",
                                                        value, SECRET_ITEM_CREATE_NONE, nullptr, &error));
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!item.p || error) {
        sodium_memzero(key.data(), key.size());
        return err(take_error(error));
    }
    return std::optional<SecretKey>(key);
}

// The one thread that talks to the keyring. A request the keyring does not answer in time is left
// running there; until it ends, later requests are refused at once instead of queueing behind it.
class KeyringThread {
public:
    using Outcome = Result<std::optional<SecretKey>>;

    Outcome run(std::function<Outcome()> job) {
        auto slot = std::make_shared<Slot>();
        {
            std::unique_lock lock(mutex_);
            if (busy_) return err("the keyring has not answered an earlier request yet");
            if (!started_) {
                if (!spawn_named("zirv-keyring", [this] { loop(); }))
                    return err("could not start the keyring thread");
                started_ = true;
            }
            busy_ = true;
            job_ = std::move(job);
            slot_ = slot;
            wake_.notify_all();
        }
        std::unique_lock l(slot->mutex);
        if (!slot->cv.wait_for(l, kKeyringAnswerLimit, [&] { return slot->outcome.has_value(); }))
            return err("the keyring did not answer within " + std::to_string(kKeyringAnswerLimit.count()) +
                       " seconds");
        return std::move(*slot->outcome);
    }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Outcome> outcome;
    };

    void loop() {
        for (;;) {
            std::function<Outcome()> job;
            std::shared_ptr<Slot> slot;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return static_cast<bool>(job_); });
                job = std::move(job_);
                job_ = nullptr;
                slot = std::move(slot_);
            }
            Outcome outcome = job();
            {
                // Free before the caller hears back, so that its next request is taken.
                std::lock_guard lock(mutex_);
                busy_ = false;
            }
            std::lock_guard l(slot->mutex);
            slot->outcome.emplace(std::move(outcome));
            slot->cv.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<Outcome()> job_;
    std::shared_ptr<Slot> slot_;
    bool busy_ = false;
    bool started_ = false;
};

KeyringThread& keyring_thread() {
    // Never destroyed: the thread may still be waiting on the keyring when the process ends.
    static KeyringThread* thread = new KeyringThread();
    return *thread;
}

class KeyringKeyProvider : public SecretKeyProvider {
public:
    Result<std::optional<SecretKey>> fetch(bool create) override {
        return keyring_thread().run([create] { return fetch_now(create); });
    }
};

}  // namespace

std::shared_ptr<SecretKeyProvider> make_platform_key_provider() {
    return std::make_shared<KeyringKeyProvider>();
}

}  // namespace zirv
