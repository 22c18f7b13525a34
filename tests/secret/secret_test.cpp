/*
 * Exercises how secrets become text that can be stored and how they are read back, using key
 * stores held in memory so no real keyring is involved. The protect and read calls work through
 * one process-wide protector: the fixture installs one over an empty in-memory store before each
 * test and puts the previous one back afterwards. Tests that need a failing or switchable store
 * install their own protector on top, and a fresh protector also serves to drop a cached key.
 * Diagnostics count as behaviour here, so captured standard error is compared in full. The last
 * test follows a secret through a load and a series of saves, where each save depends on what the
 * earlier ones left behind.
 */
#include "secret/secret.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "secret/protector.h"

namespace zirv {
namespace {

// Start of the line for a value that cannot be decoded or decrypted. kKeptLine below is for a key
// store that cannot be used, where the stored value is still good. Tests append the reason and a
// newline and compare the whole output, so any change of wording shows up here.
const std::string kLine = "[secret] 復号できませんでした（入力し直しが必要です）: ";
const std::string kKeptLine = "[secret] キーリングを使えないため読めませんでした（保存済みの値はそのまま残します）: ";

// Fails whatever the create flag says, so both looking up a key and making one are refused.
class FailingKeyProvider : public SecretKeyProvider {
public:
    Result<std::optional<SecretKey>> fetch(bool) override { return err("no keyring"); }
};

// A key store that can be switched between answering with its key and failing with a reason.
class SwitchableKeyProvider : public SecretKeyProvider {
public:
    // Counts before checking for failure, so a refused request is counted too. A test can then
    // prove that the store was not even asked. An empty failure text means the store works.
    Result<std::optional<SecretKey>> fetch(bool create) override {
        ++fetches;
        if (!failure.empty()) return err(failure);
        return keys.fetch(create);
    }
    // Stays in place while failure is switched on and off, so values protected before an outage
    // can be read after it.
    MemoryKeyProvider keys;
    std::string failure;
    int fetches = 0;
};

// Gives each test its own empty key store behind the process-wide protector. The tests must not
// assume a key exists until something has been protected or prepared.
class SecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        provider_ = std::make_shared<MemoryKeyProvider>();
        // The protector that was active is handed back by this call and must be kept, because
        // TearDown reinstalls it for whatever runs next in the same process.
        previous_ = set_secret_protector(std::make_shared<KeyedProtector>(provider_));
    }
    void TearDown() override { set_secret_protector(previous_); }

    // Runs f with standard error captured; returns what was written.
    template <class F>
    std::string stderr_of(F&& f) {
        ::testing::internal::CaptureStderr();
        // f must not start a standard error capture of its own, since GoogleTest allows one at a
        // time. Capturing standard output around it is fine.
        f();
        return ::testing::internal::GetCapturedStderr();
    }

    // Shared with the installed protector, so a test can count fetches or look for a key behind
    // its back.
    std::shared_ptr<MemoryKeyProvider> provider_;
    std::shared_ptr<SecretProtector> previous_;
};

TEST_F(SecretTest, RoundTripsAndWritesLowercaseHex) {
    // The explicit length 3 keeps the embedded NUL; without it the string would end after "a".
    const std::string secrets[] = {"sk-abc123", "日本語のキー🔑", std::string("a\0b", 3),
                                   std::string(10000, 'x')};
    for (const auto& s : secrets) {
        SCOPED_TRACE(s.substr(0, 20));
        auto stored = protect_secret(s);
        ASSERT_TRUE(stored.ok()) << stored.error();
        ASSERT_TRUE(stored->starts_with("enc:v1:"));
        // 7 is the length of "enc:v1:"; what follows must be pure hex.
        std::string hex = stored->substr(7);
        EXPECT_EQ(hex.size() % 2, 0u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        // Turns the hex back into raw bytes, two digits each ("6b" gives 107, the letter k).
        // Searching the hex text for the secret would prove little, as readable text would be
        // hidden by the encoding alone.
        std::string blob;
        for (size_t i = 0; i < hex.size(); i += 2)
            blob.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        EXPECT_EQ(blob.find(s), std::string::npos) << "the secret is stored in the clear";
        std::string err;
        std::string back;
        err = stderr_of([&] { back = unprotect_secret(*stored); });
        EXPECT_EQ(back, s);
        EXPECT_EQ(err, "");
    }
}

TEST_F(SecretTest, EmptySecretNeverReachesTheKeyStore) {
    auto stored = protect_secret("");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, "");
    EXPECT_EQ(unprotect_secret(""), "");
    EXPECT_EQ(provider_->fetch_count(), 0);
}

// Equal secrets must not be recognisable as equal in storage, yet both values read back under the
// same key.
TEST_F(SecretTest, EachProtectionUsesAFreshNonce) {
    auto a = protect_secret("same");
    auto b = protect_secret("same");
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(unprotect_secret(*a), "same");
    EXPECT_EQ(unprotect_secret(*b), "same");
}

TEST_F(SecretTest, KeyIsFetchedOnceAndCanBeFetchedAhead) {
    ASSERT_TRUE(prepare_secret_protection(true).ok());
    EXPECT_EQ(provider_->fetch_count(), 1);
    // Three round trips make six operations, all served by the key the protector got in the
    // prepare call, so the count stays at 1.
    for (int i = 0; i < 3; ++i) {
        auto stored = protect_secret("k");
        ASSERT_TRUE(stored.ok());
        EXPECT_EQ(unprotect_secret(*stored), "k");
    }
    EXPECT_EQ(provider_->fetch_count(), 1);
}

TEST_F(SecretTest, ValuesWithoutThePrefixAreReturnedUnchanged) {
    // The prefix has to match exactly, from the first byte and in lower case: a missing colon,
    // another version, capitals or a leading space all make it a plain value. Such values pass
    // through silently and without a key fetch.
    const std::string values[] = {"e",          "enc:v1",      "enc:v2:0a0b", "ENC:V1:0a0b",
                                  "Enc:v1:0a",  "plain-key",   " enc:v1:00",  "日本語"};
    for (const auto& v : values) {
        std::string back;
        EXPECT_EQ(stderr_of([&] { back = unprotect_secret(v); }), "") << v;
        EXPECT_EQ(back, v);
    }
    EXPECT_EQ(provider_->fetch_count(), 0);
}

TEST_F(SecretTest, UndecodableValuesGiveEmptyTextAndOneLine) {
    // The cases follow the order of the checks: even length, then hex digits, then decryption. An
    // é is two bytes, so "0é" is 3 bytes and fails on length, while "00é" is 4 and fails on its
    // second pair. The 96 zeros decode to 48 bytes and fail only at decryption.
    struct Case {
        std::string stored;
        std::string reason;
    } cases[] = {
        {"enc:v1:abc", "hex の長さが不正"},
        {"enc:v1:zz", "invalid digit found in string"},
        {"enc:v1:0g", "invalid digit found in string"},
        {"enc:v1:0é", "hex の長さが不正"},                // 3 bytes: length is checked first
        {"enc:v1:aé0", "invalid digit found in string"},  // 4 bytes, one pair not hex
        {"enc:v1:00é", "invalid digit found in string"},
        {"enc:v1:", "CryptUnprotectData が失敗"},  // empty payload
        {"enc:v1:" + std::string(96, '0'), "CryptUnprotectData が失敗"},
    };
    // Makes the key first, so that the decryption failures come from the payloads and not from an
    // empty store.
    ASSERT_TRUE(prepare_secret_protection(true).ok());
    for (const auto& c : cases) {
        std::string back = "unchanged";
        std::string err = stderr_of([&] { back = unprotect_secret(c.stored); });
        EXPECT_EQ(back, "") << c.stored;
        EXPECT_EQ(err, kLine + c.reason + "\n") << c.stored;
    }
}

TEST_F(SecretTest, UppercaseHexUnprotectsLikeLowercase) {
    auto stored = protect_secret("秘密");
    ASSERT_TRUE(stored.ok());
    std::string upper = "enc:v1:";
    // Only the part after the prefix is raised, because a prefix in capitals would make the whole
    // value plain text.
    for (char c : stored->substr(7)) upper.push_back(static_cast<char>(std::toupper(c)));
    // Hex made of digits alone would look the same in both cases and the test would show nothing.
    ASSERT_NE(upper, *stored);
    EXPECT_EQ(unprotect_secret(upper), "秘密");
}

TEST_F(SecretTest, AlteredPayloadOrAnotherUsersKeyIsRefused) {
    auto stored = protect_secret("key-of-user-a");
    ASSERT_TRUE(stored.ok());
    std::string altered = *stored;
    // Swaps the last digit for one that is sure to differ and is still hex, so the length and
    // digit checks pass and decryption has to notice the change.
    altered.back() = altered.back() == '0' ? '1' : '0';
    std::string back = "x";
    EXPECT_EQ(stderr_of([&] { back = unprotect_secret(altered); }),
              kLine + "CryptUnprotectData が失敗\n");
    EXPECT_EQ(back, "");

    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>()));
    EXPECT_EQ(stderr_of([&] { back = unprotect_secret(*stored); }),
              kLine + "CryptUnprotectData が失敗\n");
    EXPECT_EQ(back, "");
}

TEST_F(SecretTest, NothingStoredYetMeansUndecryptableAndCreatesNoKey) {
    auto other = std::make_shared<MemoryKeyProvider>();
    // Calling the protector directly yields raw bytes without prefix or hex, and leaves the
    // fixture's own store untouched. The loop below builds the stored form by hand.
    auto stored = KeyedProtector(other).protect("x");
    ASSERT_TRUE(stored.ok());
    std::string hex;
    // The bytes must be unsigned: 0xAF gives indexes 10 and 15, "af", whereas a negative char
    // would index outside the digits.
    for (unsigned char b : *stored) {
        static const char d[] = "0123456789abcdef";
        hex += d[b >> 4];
        hex += d[b & 15];
    }
    std::string back = "x";
    EXPECT_EQ(stderr_of([&] { back = unprotect_secret("enc:v1:" + hex); }),
              kLine + "CryptUnprotectData が失敗\n");
    EXPECT_EQ(back, "");
    // Passing false looks for a key without making one, so an empty answer shows that the failed
    // read created nothing.
    auto key = provider_->fetch(false);
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(key->has_value());
}

TEST_F(SecretTest, DecryptedBytesThatAreNotUtf8AreReplaced) {
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    // The bytes ff and fe are replaced one by one, while the cut-off sequence e3 81 becomes a
    // single replacement character.
    auto stored = protect_secret("a\xff\xfe" "b\xe3\x81");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(unprotect_secret(*stored), "a\uFFFD\uFFFDb\uFFFD");
}

// The caller gets the platform's bare text; the key store's own reason goes to standard error, so
// that a failed save can be explained.
TEST_F(SecretTest, FailingKeyStoreFailsProtectionAndSaysWhy) {
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<FailingKeyProvider>()));
    // Starts out as a success, so the failure checked below must come from the call.
    Result<std::string> stored = std::string();
    ::testing::internal::CaptureStdout();
    std::string err = stderr_of([&] { stored = protect_secret("sk-live"); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err, "[secret] 暗号化できませんでした: no keyring\n");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), "CryptProtectData が失敗");
    EXPECT_FALSE(prepare_secret_protection(true).ok());
}

// Unprotecting needs the key store; when it cannot be used, the value is not damaged and the
// line says so with the store's own reason.
TEST_F(SecretTest, UnavailableKeyStoreIsToldApartFromADamagedValue) {
    auto keys = std::make_shared<SwitchableKeyProvider>();
    set_secret_protector(std::make_shared<KeyedProtector>(keys));
    auto stored = protect_secret("sk-保存済み");
    ASSERT_TRUE(stored.ok());

    keys->failure = "the keyring \"Login\" is locked";
    set_secret_protector(std::make_shared<KeyedProtector>(keys));  // nothing cached
    // Both fields start with the opposite of what is expected, so the read has to set them.
    ReadSecret read{"x", false, {}};
    EXPECT_EQ(stderr_of([&] { read = read_secret(*stored); }), kKeptLine + "the keyring \"Login\" is locked\n");
    EXPECT_EQ(read.plain, "");
    EXPECT_TRUE(read.key_unavailable);

    // With the store back, the same value reads again; an altered one is damaged, not "kept".
    keys->failure.clear();
    // The protector that has just failed is still installed, so this also shows that a failed
    // fetch is not remembered.
    EXPECT_EQ(read_secret(*stored).plain, "sk-保存済み");
    std::string altered = *stored;
    altered.back() = altered.back() == '0' ? '1' : '0';
    EXPECT_EQ(stderr_of([&] { read = read_secret(altered); }), kLine + "CryptUnprotectData が失敗\n");
    EXPECT_FALSE(read.key_unavailable);
    EXPECT_FALSE(read_secret("enc:v1:zz").key_unavailable);
}

// A file's secret between its load and its saves: what each later save writes, depending on what
// the file held, whether the key store works, and what the secret in memory has become.
TEST_F(SecretTest, FileSecretWritesAValueItCouldNotReadBackUnchanged) {
    auto keys = std::make_shared<SwitchableKeyProvider>();
    set_secret_protector(std::make_shared<KeyedProtector>(keys));
    const std::string good = *protect_secret("sk-old");
    // Replaces the last byte with 00, or with 11 if it was 00 already, so the value is well-formed
    // hex but no longer decrypts.
    const std::string damaged = good.substr(0, good.size() - 2) + (good.ends_with("00") ? "11" : "00");

    struct Step {
        std::string plain;       // the secret in memory at this save
        bool store_works;        // the key store answers during this save
        std::string expect;      // what is written ("<new>": a fresh protected value of `plain`)
        bool sets = false;       // the save sets the secret anew (entered, cleared, signed in)
    };
    struct Case {
        std::string name;
        std::string file_value;
        bool store_works_at_load;
        std::string loaded;  // the plain secret after load
        // Run in order on one FileSecret. In the first case the locked store loads as "", so empty
        // saves write the old value back; "sk-new" fails while the store is down and the old value
        // is still kept; once "sk-new" is protected, a later empty save really writes "".
        std::vector<Step> saves;
    } cases[] = {
        {"locked at load: kept until a new key is entered", good, false, "",
         {{"", false, good}, {"", true, good}, {"", false, good}, {"sk-new", false, "<fails>"},
          {"", false, good}, {"sk-new", true, "<new>"}, {"", false, ""}}},
        {"locked at load: a save that sets the secret replaces it", good, false, "",
         {{"", false, "", true}, {"", false, ""}}},
        {"locked at load: a new secret set while locked fails", good, false, "",
         {{"sk-new", false, "<fails>", true}, {"", false, good}}},
        {"readable at load: protected afresh", good, true, "sk-old", {{"sk-old", true, "<new>"}, {"", true, ""}}},
        {"damaged value: overwritten as before", damaged, true, "", {{"", false, ""}}},
        {"plain value without a key store: as it was", "sk-plain", false, "sk-plain",
         {{"sk-plain", false, "sk-plain"}, {"sk-other", false, "<fails>"}, {"sk-plain", true, "<new>"}}},
        {"no value", "", false, "", {{"", false, ""}, {"sk-new", false, "<fails>"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        keys->failure = c.store_works_at_load ? "" : "the keyring did not answer within 3 seconds";
        // A new protector holds no cached key. With the old one, a store marked as failing could
        // go unnoticed. The same is done before each save.
        set_secret_protector(std::make_shared<KeyedProtector>(keys));
        FileSecret secret;
        std::string loaded;
        ::testing::internal::CaptureStderr();
        loaded = secret.load(c.file_value);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded, c.loaded);
        int n = 0;
        for (const auto& step : c.saves) {
            SCOPED_TRACE("save " + std::to_string(++n));
            keys->failure = step.store_works ? "" : "the keyring is locked";
            set_secret_protector(std::make_shared<KeyedProtector>(keys));
            const int fetches_before = keys->fetches;
            ::testing::internal::CaptureStderr();  // a failed protection says why
            auto written = secret.stored_form(step.plain, step.sets);
            ::testing::internal::GetCapturedStderr();
            if (step.expect == "<fails>") {
                ASSERT_FALSE(written.ok());
                EXPECT_EQ(written.error(), "CryptProtectData が失敗");
                // A failed save wrote nothing, so saved() is not called and the next step must
                // find the state unchanged.
                continue;
            }
            ASSERT_TRUE(written.ok()) << written.error();
            if (step.expect == "<new>") {
                // Being different from the file's value shows it was protected anew, and reading
                // it back shows it holds the right secret.
                EXPECT_NE(*written, c.file_value);
                EXPECT_EQ(unprotect_secret(*written), step.plain);
            } else {
                EXPECT_EQ(*written, step.expect);
            }
            // A kept value is written without asking the key store (it may be waiting on a dialog).
            if ((secret.kept() || step.sets) && step.plain.empty()) {
                EXPECT_EQ(keys->fetches, fetches_before);
            }
            // Reports what was written, and only after success; the following steps rely on it to
            // tell a kept value from a replaced one.
            secret.saved(step.plain, *written);
        }
    }
}

}  // namespace
}  // namespace zirv
