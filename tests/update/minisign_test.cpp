/*
 * Checks key parsing and signature verification against key pairs made afresh in each test, so no
 * expected signature is stored. A key travels as base64 text through parse_public_key, and the
 * parsed key then goes to verify or verify_file with a signature from the same signer. Refusals
 * are compared by error value, because a foreign key id and a failed signature are reported
 * differently.
 */
#include "update/minisign.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/special_files.h"
#include "update/minisign_signer.h"
#include "update/updater.h"

namespace zirv::update {
namespace {

using test::MinisignKeys;

TEST(Minisign, ConfiguredKeyIsTheWholeKeyFileInBase64) {
    MinisignKeys keys;
    const std::string config = keys.public_key_config();
    // The raw key is 2 + 8 + 32 = 42 bytes, 56 base64 characters. With the 55-character comment
    // and two newlines the file has 113 bytes, which encode to 38 * 4 = 152.
    EXPECT_EQ(config.size(), 152u);
    auto key = parse_public_key(config);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(0, std::memcmp(key->key.data(), keys.pk, 32));
    EXPECT_EQ(0, std::memcmp(key->key_id.data(), keys.id, 8));
    EXPECT_FALSE(parse_public_key("not base64 at all"));
    EXPECT_FALSE(parse_public_key(base64_encode("untrusted comment: x\n" + base64_encode("short") + "\n")));
}

TEST(Minisign, BothSignatureFormsVerify) {
    MinisignKeys keys;
    auto key = parse_public_key(keys.public_key_config()).value();
    const std::string data = "package bytes \x01\x02\x03";
    // The signer signs a 64-byte hash under the tag "ED" here and the data itself under "Ed"
    // below. verify is not told which, so it has to go by the tag.
    EXPECT_TRUE(verify(data, keys.sign(data, true), key));
    EXPECT_TRUE(verify(data, keys.sign(data, false), key));
}

// The downloaded package and the VERSION file of an installed or set-aside version: a FIFO or a
// folder in their place is refused at once (verification failed, no version), never waited on.
TEST(Minisign, ASpecialFileInThePackagesPlaceFailsVerificationNeverAWait) {
    MinisignKeys keys;
    auto key = parse_public_key(keys.public_key_config()).value();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zirv-special-" + std::to_string(::getpid()));
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        std::filesystem::remove_all(dir);
        const std::filesystem::path package = dir / "package.zip";
        test::plant(package, kind);
        // Two layers come back: the outer one says whether the call answered in time, the inner
        // one is its own result.
        auto checked = test::answer_within([&] { return verify_file(package, keys.sign(""), key); }, {package});
        ASSERT_TRUE(checked) << "verify_file waited on the " << test::special_name(kind);
        ASSERT_FALSE(*checked);
        EXPECT_EQ(checked->error(), kVerificationFailed);

        const std::filesystem::path version = dir / "tree" / "VERSION";
        test::plant(version, kind);
        auto named = test::answer_within([&] { return package_version(dir / "tree"); }, {version});
        ASSERT_TRUE(named) << "package_version waited on the " << test::special_name(kind);
        EXPECT_EQ(*named, std::nullopt);
    }
    std::filesystem::remove_all(dir);
}

TEST(Minisign, RefusesTamperedOrForeignSignatures) {
    MinisignKeys keys, other;
    auto key = parse_public_key(keys.public_key_config()).value();
    const std::string data = "release 0.2.0";

    auto tampered_data = verify(data + "!", keys.sign(data), key);
    ASSERT_FALSE(tampered_data);
    EXPECT_EQ(tampered_data.error(), kVerificationFailed);

    // The key ids are random per signer, so the mismatch shows as kWrongKey rather than as a
    // failed signature.
    auto foreign = verify(data, other.sign(data), key);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), kWrongKey);

    // Same key id, different key: the signature itself fails.
    MinisignKeys impostor = other;
    // sign() writes this id but still signs with the other secret key, so the id check passes.
    std::memcpy(impostor.id, keys.id, 8);
    auto forged = verify(data, impostor.sign(data), key);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error(), kVerificationFailed);

    // A trusted comment swapped after signing breaks the global signature.
    std::string file = base64_decode(keys.sign(data, true, "timestamp:1")).value();
    // The data signature stays valid after this edit, so only the global signature, which covers
    // signature plus comment, can refuse it.
    auto pos = file.find("timestamp:1");
    file.replace(pos, 11, "timestamp:2");
    auto swapped = verify(data, base64_encode(file), key);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), kVerificationFailed);

    for (const std::string& bad : std::vector<std::string>{"", "@@@", base64_encode("untrusted comment: only one line\n")}) {
        auto r = verify(data, bad, key);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), kVerificationFailed);
    }
}

}  // namespace
}  // namespace zirv::update
