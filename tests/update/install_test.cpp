#include <gtest/gtest.h>

#include <filesystem>

#include "download/zip_fixture.h"
#include "support/fake_http.h"
#include "update/minisign_signer.h"
#include "update/updater.h"

namespace zirv::update {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::FakeRequest;

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("zirv-install-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "versions" / "0.1.2");
        test::write_bytes(root_ / "versions" / "0.1.2" / "zirv", "old program");
        fs::create_directory_symlink("versions/0.1.2", root_ / "current");
        config_.pubkey = keys_.public_key_config();
        config_.allow_loopback_http = true;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string package(const std::vector<test::ZipEntry>& entries) {
        const fs::path zip = root_.string() + ".pkg.zip";
        test::write_zip(zip, entries);
        std::string bytes = test::read_bytes(zip);
        fs::remove(zip);
        return bytes;
    }

    std::string current_target() { return fs::read_symlink(root_ / "current").string(); }

    // Serves `bytes` at /pkg.zip and installs it with the given signature.
    Status install(const std::string& bytes, const std::string& signature) {
        FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, bytes); });
        UpdateInfo info;
        info.version = "0.2.0";
        info.url = server.url("/pkg.zip");
        info.signature = signature;
        return download_and_install(info, config_, InstallLayout{root_});
    }

    fs::path root_;
    test::MinisignKeys keys_;
    UpdaterConfig config_;
};

const std::vector<test::ZipEntry> kGoodTree = {
    {"zirv", "#!/bin/sh\necho new\n", 0100755},
    {"share/readme.txt", "hello", 0100644},
};

TEST_F(Install, ValidPackageIsUnpackedBesideAndSwitchedIn) {
    const std::string pkg = package(kGoodTree);
    auto r = install(pkg, keys_.sign(pkg));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(current_target(), "versions/0.2.0");
    EXPECT_EQ(test::read_bytes(current_program(InstallLayout{root_})), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(fs::status(root_ / "current" / "zirv").permissions() != fs::perms::none);
    EXPECT_EQ(test::read_bytes(root_ / "versions" / "0.1.2" / "zirv"), "old program");
    // Nothing of the work is left lying around.
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << e.path();
}

TEST_F(Install, RefusedPackagesChangeNothing) {
    const std::string pkg = package(kGoodTree);
    test::MinisignKeys foreign;
    std::string tampered = pkg;
    tampered[tampered.size() / 2] ^= 0x20;
    std::string comment_file = base64_decode(keys_.sign(pkg, true, "file:a")).value();
    comment_file.replace(comment_file.find("file:a"), 6, "file:b");

    struct Case { const char* name; std::string bytes; std::string signature; std::string error; };
    const Case cases[] = {
        {"foreign key", pkg, foreign.sign(pkg), std::string(kWrongKey)},
        {"tampered package", tampered, keys_.sign(pkg), std::string(kVerificationFailed)},
        {"tampered trusted comment", pkg, base64_encode(comment_file), std::string(kVerificationFailed)},
    };
    for (const auto& c : cases) {
        auto r = install(c.bytes, c.signature);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(current_target(), "versions/0.1.2") << c.name;
        EXPECT_FALSE(fs::exists(root_ / "versions" / "0.2.0")) << c.name;
    }
}

TEST_F(Install, SignedButUnusablePackagesChangeNothing) {
    const std::vector<std::vector<test::ZipEntry>> trees = {
        {{"share/readme.txt", "no program", 0100644}},
        {{"../escape", "x", 0100755}, {"zirv", "p", 0100755}},
    };
    for (const auto& tree : trees) {
        const std::string pkg = package(tree);
        auto r = install(pkg, keys_.sign(pkg));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("failed to install the update: ", 0), 0u) << r.error();
        EXPECT_EQ(current_target(), "versions/0.1.2");
        EXPECT_FALSE(fs::exists(root_.parent_path() / "escape"));
        for (const auto& e : fs::directory_iterator(root_ / "versions"))
            EXPECT_EQ(e.path().filename(), "0.1.2");
    }
}

TEST_F(Install, VersionNameCannotPickTheFolder) {
    const std::string pkg = package(kGoodTree);
    FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, pkg); });
    for (const char* version : {"../0.2.0", "..", "a/b", ""}) {
        UpdateInfo info;
        info.version = version;
        info.url = server.url("/pkg.zip");
        info.signature = keys_.sign(pkg);
        EXPECT_FALSE(download_and_install(info, config_, InstallLayout{root_})) << version;
    }
    EXPECT_EQ(current_target(), "versions/0.1.2");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zirv::update
