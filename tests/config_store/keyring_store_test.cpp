// The settings store against the Secret Service of the private desktop session.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "config/settings_commands.h"
#include "config/settings_file.h"
#include "secret/protector.h"
#include "store_fixture.h"
#include "support/private_keyring.h"
#include "support/recording_sink.h"

namespace zirv {
namespace {

class KeyringStoreTest : public test::StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
    }
};

TEST_F(KeyringStoreTest, JapaneseApiKeyRoundTripsThroughTheFile) {
    SharedSettings shared;
    test::RecordingSink sink;
    Settings next = default_settings();
    next.ai.enabled = true;
    next.ai.api_key = "sk-日本語のキー";
    ASSERT_TRUE(update_settings(shared, sink, next).ok());

    std::string file = test::slurp(file_);
    EXPECT_EQ(file.find("日本語のキー"), std::string::npos);
    EXPECT_NE(file.find("\"api_key\": \"enc:v1:"), std::string::npos);

    // As a new process would: no key in memory, only the keyring.
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
    ::testing::internal::CaptureStdout();
    Settings loaded = load_settings();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded.ai.api_key, "sk-日本語のキー");
    EXPECT_EQ(loaded, next);
}

// A keyring locked at start (a bus and gnome-keyring of its own): changing the theme keeps the
// stored key byte for byte, and once the keyring is unlocked the key reads back.
TEST_F(KeyringStoreTest, LockedKeyringAtStartKeepsTheStoredKeyThroughOtherChanges) {
    auto bus = test::PrivateKeyringBus::start(test::PrivateKeyringBus::Activation::none);
    ASSERT_TRUE(bus);
    ASSERT_TRUE(bus->start_keyring());
    bus->use_in_this_process();
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));

    SharedSettings shared;
    test::RecordingSink sink;
    Settings start = default_settings();
    start.ai.enabled = true;
    start.ai.api_key = "sk-鍵";
    ASSERT_TRUE(update_settings(shared, sink, start).ok());
    std::smatch m;
    const std::string before = test::slurp(file_);
    ASSERT_TRUE(std::regex_search(before, m, std::regex("\"api_key\": \"(enc:v1:[0-9a-f]+)\"")));
    const std::string stored_line = m[0];

    ASSERT_TRUE(bus->lock_login());
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    shared.value = load_settings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shared.value.ai.api_key, "");
    EXPECT_NE(err.find("the keyring \"Login\" is locked"), std::string::npos) << err;

    Settings next = get_settings(shared);
    next.theme = "dark";
    ASSERT_TRUE(update_settings(shared, sink, next).ok());
    const std::string after = test::slurp(file_);
    EXPECT_NE(after.find(stored_line), std::string::npos) << after;
    EXPECT_NE(after.find("\"theme\": \"dark\""), std::string::npos);
    EXPECT_EQ(bus->key_items(), 1);

    ASSERT_TRUE(bus->start_keyring());  // unlocked, as at the next login
    set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
    ::testing::internal::CaptureStdout();
    Settings again = load_settings();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.ai.api_key, "sk-鍵");
    EXPECT_EQ(again.theme, "dark");
}

}  // namespace
}  // namespace zirv
