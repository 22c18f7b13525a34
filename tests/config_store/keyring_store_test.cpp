// The settings store against the Secret Service of the private desktop session.
#include <gtest/gtest.h>

#include <memory>

#include "config/settings_commands.h"
#include "config/settings_file.h"
#include "secret/protector.h"
#include "store_fixture.h"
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

}  // namespace
}  // namespace zirv
