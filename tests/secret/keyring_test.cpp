// Runs against the Secret Service of the private desktop session (an unlocked gnome-keyring).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "secret/protector.h"
#include "secret/secret.h"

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

}  // namespace
}  // namespace zirv
