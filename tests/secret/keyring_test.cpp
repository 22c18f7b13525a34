// Runs against the Secret Service of the private desktop session (an unlocked gnome-keyring).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "secret/protector.h"
#include "secret/secret.h"
#include "support/private_keyring.h"

namespace zirv {
namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(Keyring, KeyIsCreatedOnceKeptInTheKeyringAndSharedByLaterProcesses) {
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
    auto stored = protect_secret("日本語のAPIキー");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(unprotect_secret(*stored), "日本語のAPIキー");

    std::string key = run("secret-tool lookup purpose enc-v1");
    EXPECT_EQ(key.size(), 64u) << key;

    // A new protector has no cached key: it must find the same one in the keyring.
    auto provider = make_platform_key_provider();
    set_secret_protector(std::make_shared<KeyedProtector>(provider));
    EXPECT_EQ(unprotect_secret(*stored), "日本語のAPIキー");
    auto again = provider->fetch(true);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ(run("secret-tool lookup purpose enc-v1"), key);
}

// CTest runs every case in a process of its own, so no bus connection is cached yet here.
TEST(Keyring, WithoutSecretServiceProtectionFails) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zirv-bus", 1);
    ::unsetenv("DISPLAY");
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
    auto stored = protect_secret("sk-live");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "CryptProtectData が失敗");
}

// ---- The keyring in the states real desktops leave it in (a bus and gnome-keyring of its own) ----

using Clock = std::chrono::steady_clock;
using test::PrivateKeyringBus;
const std::string kKept = "[secret] キーリングを使えないため読めませんでした（保存済みの値はそのまま残します）: ";

// A fresh protector, as a new process has: no key in memory.
void new_process_protector() {
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
}

struct Timed {
    ReadSecret read;
    std::string err;
    double seconds = 0;
};

Timed timed_read(const std::string& stored) {
    Timed t;
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    t.read = read_secret(stored);
    t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    t.err = ::testing::internal::GetCapturedStderr();
    return t;
}

// An unlocked keyring of our own holding the key, and a value protected under it.
std::string protect_in(PrivateKeyringBus& bus, const std::string& secret) {
    EXPECT_TRUE(bus.start_keyring());
    bus.use_in_this_process();
    new_process_protector();
    auto stored = protect_secret(secret);
    EXPECT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(bus.key_items(), 1);
    return stored.ok() ? *stored : std::string();
}

TEST(KeyringStates, LockedKeyringIsNeverTakenForNoKey) {
    auto bus = PrivateKeyringBus::start(PrivateKeyringBus::Activation::none);
    ASSERT_TRUE(bus);
    const std::string stored = protect_in(*bus, "sk-ロック中");
    ASSERT_TRUE(bus->lock_login());

    new_process_protector();
    Timed t = timed_read(stored);
    EXPECT_EQ(t.read.plain, "");
    EXPECT_TRUE(t.read.key_unavailable);
    EXPECT_EQ(t.err, kKept + "the keyring \"Login\" is locked\n");
    // A new secret cannot be protected now, and no second key is made beside the locked one.
    auto fresh = protect_secret("sk-new");
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error(), "CryptProtectData が失敗");
    EXPECT_EQ(bus->key_items(), 1);

    // Unlocked again (as the next login does): the same value reads back under the same key.
    ASSERT_TRUE(bus->start_keyring());
    new_process_protector();
    EXPECT_EQ(read_secret(stored).plain, "sk-ロック中");
    EXPECT_EQ(bus->key_items(), 1);
}

// A second keyring that stays locked beside the unlocked login keyring: an old "Default keyring",
// a password manager that shows its closed databases on the Secret Service.
std::unique_ptr<PrivateKeyringBus> bus_with_locked_second_keyring(const std::string& stored_there,
                                                                  std::string* stored) {
    auto bus = PrivateKeyringBus::start(PrivateKeyringBus::Activation::none);
    if (!bus) return nullptr;
    EXPECT_TRUE(bus->start_keyring("the other keyring's password"));
    bus->use_in_this_process();
    if (!stored_there.empty()) {
        new_process_protector();
        auto made = protect_secret(stored_there);
        EXPECT_TRUE(made.ok()) << made.error();
        if (made) *stored = *made;
    }
    EXPECT_TRUE(bus->put_login_aside("Other"));
    EXPECT_TRUE(bus->start_keyring());
    new_process_protector();
    return bus;
}

TEST(KeyringStates, LockedKeyringThatHoldsNothingOfOursChangesNothing) {
    auto bus = bus_with_locked_second_keyring("", nullptr);
    ASSERT_TRUE(bus);
    ::testing::internal::CaptureStderr();
    auto stored = protect_secret("sk-二つ目");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stored.ok()) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(bus->key_items(), 1);

    new_process_protector();
    Timed t = timed_read(*stored);
    EXPECT_EQ(t.read.plain, "sk-二つ目");
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(bus->key_items(), 1);
}

// Our key in the keyring that stays locked: never a second key in the unlocked one, and a failed
// protection says which keyring is in the way.
TEST(KeyringStates, OurKeyInALockedSecondKeyringIsNeverReplaced) {
    std::string stored;
    auto bus = bus_with_locked_second_keyring("sk-古い鍵", &stored);
    ASSERT_TRUE(bus);
    ASSERT_FALSE(stored.empty());

    Timed t = timed_read(stored);
    EXPECT_TRUE(t.read.key_unavailable);
    EXPECT_EQ(t.err, kKept + "the keyring \"Other\" is locked\n");
    ::testing::internal::CaptureStderr();
    auto fresh = protect_secret("sk-new");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(fresh.error(), "CryptProtectData が失敗");
    EXPECT_EQ(err, "[secret] 暗号化できませんでした: the keyring \"Other\" is locked\n");
    EXPECT_EQ(bus->key_items(), 1);
}

TEST(KeyringStates, KeyringThatStopsAnsweringIsGivenUpAfterTheBound) {
    auto bus = PrivateKeyringBus::start(PrivateKeyringBus::Activation::none);
    ASSERT_TRUE(bus);
    const std::string stored = protect_in(*bus, "sk-応答なし");
    bus->pause_keyring();

    new_process_protector();
    Timed t = timed_read(stored);
    EXPECT_TRUE(t.read.key_unavailable);
    EXPECT_EQ(t.err, kKept + "the keyring did not answer within 3 seconds\n");
    EXPECT_GE(t.seconds, 2.9);
    EXPECT_LT(t.seconds, 4.0);

    // While that request is still out, later ones are refused at once instead of piling up.
    const auto start = Clock::now();
    auto fresh = protect_secret("sk-new");
    EXPECT_FALSE(fresh.ok());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
    t = timed_read(stored);
    EXPECT_EQ(t.err, kKept + "the keyring has not answered an earlier request yet\n");

    // Once the keyring answers again, so do we.
    bus->resume_keyring();
    std::string back;
    for (int i = 0; i < 50 && back.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        new_process_protector();
        back = timed_read(stored).read.plain;
    }
    EXPECT_EQ(back, "sk-応答なし");
    EXPECT_EQ(bus->key_items(), 1);
}

TEST(KeyringStates, NoSecretServiceOnTheBus) {
    auto bus = PrivateKeyringBus::start(PrivateKeyringBus::Activation::none);
    ASSERT_TRUE(bus);
    bus->use_in_this_process();
    auto other = std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>());
    auto previous = set_secret_protector(other);
    const std::string stored = *protect_secret("sk-x");
    set_secret_protector(previous);

    new_process_protector();
    Timed t = timed_read(stored);
    EXPECT_TRUE(t.read.key_unavailable);
    EXPECT_EQ(t.err, kKept + "The name org.freedesktop.secrets was not provided by any .service files\n");
    EXPECT_LT(t.seconds, 2.0);
    EXPECT_FALSE(protect_secret("sk-new").ok());
}

// The bus starts gnome-keyring on first use, but there is no login keyring yet: making one takes a
// dialog (shown on the test display, answered by nobody). We never ask for it, so nothing waits.
TEST(KeyringStates, NoLoginKeyringYetAndADialogNobodyAnswers) {
    auto bus = PrivateKeyringBus::start(PrivateKeyringBus::Activation::standard);
    ASSERT_TRUE(bus);
    bus->use_in_this_process();
    new_process_protector();
    const auto start = Clock::now();
    ::testing::internal::CaptureStderr();
    auto fresh = protect_secret("sk-new");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.5);
    ASSERT_FALSE(fresh.ok());
    EXPECT_EQ(err, "[secret] 暗号化できませんでした: the Secret Service has no default keyring (no login keyring has "
                   "been made yet)\n");
    EXPECT_EQ(bus->key_items(), 0);

    auto prepared = prepare_secret_protection(false);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "the Secret Service has no default keyring (no login keyring has been made yet)");
}

}  // namespace
}  // namespace zirv
