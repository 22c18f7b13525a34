#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "download/zip_fixture.h"
#include "support/fake_http.h"
#include "update/minisign_signer.h"
#include "update/service.h"
#include "update/updater.h"
#include "util/version.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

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
    Status install(const std::string& bytes, const std::string& signature, const std::string& version = "0.2.0",
                   int status = 200) {
        FakeHttpServer server([&](const FakeRequest&) { return test::reply(status, bytes); });
        UpdateInfo info;
        info.version = version;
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

// The good tree as the package of `version` (which its VERSION file names).
std::vector<test::ZipEntry> tree_of(const std::string& version) {
    auto tree = kGoodTree;
    tree.push_back({"VERSION", version + "\n", 0100644});
    return tree;
}

TEST_F(Install, ValidPackageIsUnpackedBesideAndSwitchedIn) {
    const std::string pkg = package(tree_of("0.2.0"));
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
    const std::string pkg = package(tree_of("0.2.0"));
    // Signed as it should be, but an older version than the record names.
    const std::string older = package(tree_of("0.1.2"));
    test::MinisignKeys foreign;
    std::string tampered = pkg;
    tampered[tampered.size() / 2] ^= 0x20;
    std::string comment_file = base64_decode(keys_.sign(pkg, true, "file:a")).value();
    comment_file.replace(comment_file.find("file:a"), 6, "file:b");

    struct Case { const char* name; std::string bytes; std::string signature; std::string version; std::string error; };
    const Case cases[] = {
        {"foreign key", pkg, foreign.sign(pkg), "0.2.0", std::string(kWrongKey)},
        {"tampered package", tampered, keys_.sign(pkg), "0.2.0", std::string(kVerificationFailed)},
        {"tampered trusted comment", pkg, base64_encode(comment_file), "0.2.0", std::string(kVerificationFailed)},
        {"record names another version", older, keys_.sign(older), "9.9.9",
         "failed to install the update: the package holds version 0.1.2, not 9.9.9"},
        {"record names a newer version", pkg, keys_.sign(pkg), "0.2.1",
         "failed to install the update: the package holds version 0.2.0, not 0.2.1"},
    };
    for (const auto& c : cases) {
        auto r = install(c.bytes, c.signature, c.version);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(current_target(), "versions/0.1.2") << c.name;
        EXPECT_EQ(test::read_bytes(root_ / "versions" / "0.1.2" / "zirv"), "old program") << c.name;
        // Nothing else is left, in the versions folder or beside it.
        for (const auto& e : fs::directory_iterator(root_ / "versions")) EXPECT_EQ(e.path().filename(), "0.1.2") << c.name;
        for (const auto& e : fs::directory_iterator(root_))
            EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << c.name << ": " << e.path();
    }
}

TEST_F(Install, SignedButUnusablePackagesChangeNothing) {
    const std::vector<std::vector<test::ZipEntry>> trees = {
        {{"share/readme.txt", "no program", 0100644}, {"VERSION", "0.2.0\n", 0100644}},
        {{"../escape", "x", 0100755}, {"zirv", "p", 0100755}, {"VERSION", "0.2.0\n", 0100644}},
        {{"zirv", "p", 0100755}},                                            // no version named
        {{"zirv", "p", 0100755}, {"VERSION", "../0.2.0\n", 0100644}},       // no usable version
        {{"zirv", "p", 0100755}, {"v", "0.2.0\n", 0100644}, {"VERSION", "v", 0120777}},  // a link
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

namespace zirv::update {
namespace {

TEST_F(Install, FailureAfterTheDownloadReportsItsOwnCause) {
    // A versions folder in which no folder can be made (procfs refuses mkdir even to root).
    fs::rename(root_ / "versions", root_ / "versions-real");
    fs::create_directory_symlink("/proc/self", root_ / "versions");
    std::error_code probe;
    fs::create_directory(root_ / "versions" / ".probe", probe);
    ASSERT_TRUE(probe);

    const std::string pkg = package(tree_of("0.2.0"));
    auto r = install(pkg, keys_.sign(pkg));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to install the update: " + probe.message());
    EXPECT_EQ(current_target(), "versions/0.1.2");
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_EQ(e.path().filename().string().rfind(".update-", 0), std::string::npos) << e.path();
}

// The version that ran before an update stays for going back by hand; the next successful update
// removes it, so versions do not pile up.
TEST_F(Install, TheVersionBeforeStaysUntilTheNextUpdate) {
    fs::create_directories(root_ / "versions" / "0.0.9");
    fs::create_directories(root_ / "versions" / ".staging-unfinished");
    const std::string pkg2 = package(tree_of("0.2.0")), pkg3 = package(tree_of("0.3.0")), pkg4 = package(tree_of("0.4.0"));
    auto folders = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_ / "versions")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };

    ASSERT_TRUE(install(pkg2, keys_.sign(pkg2), "0.2.0"));
    EXPECT_EQ(folders(), (std::vector<std::string>{".staging-unfinished", "0.1.2", "0.2.0"}));
    ASSERT_TRUE(install(pkg3, keys_.sign(pkg3), "0.3.0"));
    EXPECT_EQ(folders(), (std::vector<std::string>{".staging-unfinished", "0.2.0", "0.3.0"}));
    EXPECT_EQ(current_target(), "versions/0.3.0");

    // A failed update removes nothing.
    auto refused = install(pkg4, test::MinisignKeys().sign(pkg4), "0.4.0");
    ASSERT_FALSE(refused);
    EXPECT_EQ(folders(), (std::vector<std::string>{".staging-unfinished", "0.2.0", "0.3.0"}));
}

// A version folder that a process runs its program from (a ZIRV started before the install
// script put in newer versions, say) is never removed under it; once it ends, the next update
// clears it away.
TEST_F(Install, TheFolderOfARunningProgramIsKept) {
    const fs::path running = root_ / "versions" / "0.0.9";
    fs::create_directories(running);
    fs::copy_file("/bin/sleep", running / "zirv");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl((running / "zirv").c_str(), "zirv", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child runs from the folder once its exe link names it.
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 1000 && fs::read_symlink(exe) != running / "zirv"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fs::read_symlink(exe), running / "zirv");

    const std::string pkg2 = package(tree_of("0.2.0")), pkg3 = package(tree_of("0.3.0")), pkg4 = package(tree_of("0.4.0"));
    ASSERT_TRUE(install(pkg2, keys_.sign(pkg2), "0.2.0"));
    ASSERT_TRUE(install(pkg3, keys_.sign(pkg3), "0.3.0"));
    EXPECT_TRUE(fs::exists(running / "zirv")) << "removed while its program runs";
    EXPECT_FALSE(fs::exists(root_ / "versions" / "0.1.2"));

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(install(pkg4, keys_.sign(pkg4), "0.4.0"));
    EXPECT_FALSE(fs::exists(running));
    EXPECT_EQ(current_target(), "versions/0.4.0");
}

TEST_F(Install, AFailedDownloadLeavesNothingBehind) {
    const std::string pkg = package(kGoodTree);
    auto r = install("gone", keys_.sign(pkg), "0.2.0", 404);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to install the update: download failed with status 404 Not Found");
    EXPECT_EQ(current_target(), "versions/0.1.2");
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << e.path();
}

TEST_F(Install, ServiceHandsOutTheUpdateByResourceId) {
    const std::string pkg = package(tree_of("0.2.0"));
    const std::string sig = keys_.sign(pkg);
    FakeHttpServer server([&](const FakeRequest& r) {
        if (r.target == "/pkg.zip") return test::reply(200, pkg);
        nlohmann::json rel = {{"version", "0.2.0"}, {"notes", "fixes"}};
        rel["url"] = "http://" + r.header("Host").value_or("") + "/pkg.zip";
        rel["signature"] = sig;
        return test::reply(200, rel.dump());
    });
    config_.endpoints = {server.origin() + "/api/update/{{target}}/{{arch}}/{{current_version}}"};
    UpdaterService service(config_, InstallLayout{root_});

    auto found = service.check();
    ASSERT_TRUE(found) << found.error();
    auto desc = nlohmann::json::parse(*found);
    EXPECT_EQ(desc["version"], "0.2.0");
    EXPECT_EQ(desc["currentVersion"], std::string(app_version()));
    EXPECT_EQ(desc["body"], "fixes");
    EXPECT_TRUE(desc["date"].is_null());
    EXPECT_EQ(desc["rawJson"]["notes"], "fixes");

    auto unknown = service.download_and_install(desc["rid"].get<std::int64_t>() + 100);
    EXPECT_FALSE(unknown);
    EXPECT_EQ(current_target(), "versions/0.1.2");

    auto done = service.download_and_install(desc["rid"].get<std::int64_t>());
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, "null");
    EXPECT_EQ(current_target(), "versions/0.2.0");
    EXPECT_EQ(service.restart_program(), root_ / "current" / "zirv");
}

TEST_F(Install, ServiceOutsideAnInstallLayoutInstallsNothing) {
    UpdaterService service(config_, std::nullopt);
    EXPECT_FALSE(service.download_and_install(1));
}

TEST(Replacement, NewProcessKnowsWhomItReplacesAndWaitsForIt) {
    const fs::path out = fs::temp_directory_path() / ("zirv-replace-" + std::to_string(::getpid()));
    fs::remove(out);
    ASSERT_TRUE(start_replacement("/bin/sh", {"-c", "echo \"$ZIRV_REPLACES_PID\" > '" + out.string() + "'"}));
    // The new process is a child of this one (in a session of its own): once it has ended, its
    // line is written, however long a loaded machine took to start it.
    int status = 0;
    ASSERT_GT(::waitpid(-1, &status, 0), 0) << std::strerror(errno);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::read_bytes(out), std::to_string(::getpid()) + "\n");
    fs::remove(out);

    // A replaced process that has ended is not waited for; the marker is consumed.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    ::setenv("ZIRV_REPLACES_PID", std::to_string(child).c_str(), 1);
    wait_for_replaced_process(std::chrono::seconds(30));
    EXPECT_EQ(std::getenv("ZIRV_REPLACES_PID"), nullptr);
}

}  // namespace
}  // namespace zirv::update

namespace zirv::update {
namespace {

// Sets the last-change time of `p` itself (a link is not followed).
void set_changed(const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What updates cut off by an end of the program leave behind goes at the next start; anything
// else, and anything of an update that may still be under way, stays.
TEST_F(Install, LeftoversOfInterruptedUpdatesAreClearedByTheirNamesAndAge) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto started = now - minutes(30);
    const auto before = now - hours(1);
    const fs::path versions = root_ / "versions";
    const fs::path outside = root_.string() + ".outside";
    fs::create_directories(outside);
    test::write_bytes(outside / "keep", "outside");

    struct Planted { fs::path path; bool old; bool cleared; };
    std::vector<Planted> planted;
    auto file = [&](const fs::path& p, bool old, bool cleared) {
        test::write_bytes(p, "x");
        planted.push_back({p, old, cleared});
    };
    auto tree = [&](const fs::path& p, bool old, bool cleared) {
        fs::create_directories(p / "share");
        test::write_bytes(p / "zirv", "program");
        test::write_bytes(p / "share" / "data", "data");
        planted.push_back({p, old, cleared});
    };
    auto link = [&](const fs::path& p, const fs::path& to, bool old, bool cleared) {
        fs::create_directory_symlink(to, p);
        planted.push_back({p, old, cleared});
    };
    file(root_ / ".update-0123456789ab.zip", true, true);
    link(root_ / ".current-0123456789ab", "versions/0.2.0", true, true);
    tree(versions / ".staging-0123456789ab", true, true);
    // Of an update that may still run: younger than the process.
    file(root_ / ".update-fedcba987654.zip", false, false);
    tree(versions / ".staging-fedcba987654", false, false);
    // Other names and other kinds of entry.
    file(root_ / ".update-0123456789AB.zip", true, false);
    file(root_ / "update-0123456789ab.zip", true, false);
    file(root_ / ".update-0123456789ab.zip.keep", true, false);
    file(versions / ".staging-aaaaaaaaaaaa", true, false);
    tree(versions / ".staging-unfinished", true, false);
    link(versions / ".staging-bbbbbbbbbbbb", outside, true, false);
    // A version set aside whose place is free goes back; one whose place is taken goes.
    tree(versions / ".old-cccccccccccc", true, true);
    test::write_bytes(versions / ".old-cccccccccccc" / "VERSION", "0.0.9\n");
    tree(versions / ".old-dddddddddddd", true, true);
    test::write_bytes(versions / ".old-dddddddddddd" / "VERSION", "0.1.2\n");
    for (const auto& p : planted) set_changed(p.path, p.old ? before : now);

    EXPECT_EQ(remove_update_leftovers(InstallLayout{root_}, started), 5u);
    for (const auto& p : planted)
        EXPECT_EQ(fs::exists(fs::symlink_status(p.path)), !p.cleared) << p.path;
    EXPECT_EQ(test::read_bytes(versions / "0.0.9" / "VERSION"), "0.0.9\n");
    EXPECT_EQ(test::read_bytes(versions / "0.0.9" / "share" / "data"), "data");
    EXPECT_EQ(test::read_bytes(versions / "0.1.2" / "zirv"), "old program");
    EXPECT_EQ(current_target(), "versions/0.1.2");
    EXPECT_EQ(test::read_bytes(outside / "keep"), "outside");
    fs::remove_all(outside);
}

}  // namespace
}  // namespace zirv::update

namespace zirv::update {
namespace {

// A whole installed version: its program and the VERSION file naming it.
void place_version(const fs::path& root, const std::string& version) {
    const fs::path dir = root / "versions" / version;
    fs::create_directories(dir);
    test::write_bytes(dir / "zirv", "program " + version);
    fs::permissions(dir / "zirv", fs::perms::owner_all);
    test::write_bytes(dir / "VERSION", version + "\n");
}

void point_current(const fs::path& root, const std::string& folder) {
    const fs::path next = root / ".current-test";
    fs::remove(next);
    fs::create_directory_symlink(fs::path("versions") / folder, next);
    fs::rename(next, root / "current");
}

// What the check says with a running version, the version `current` names and an offered release
// (none: the service answers 204): an update to install, a restart into what `current` names, or
// nothing. Never an update older than what `current` names.
TEST_F(Install, TheCheckNeverOffersAnUpdateOlderThanTheInstalledVersion) {
    struct Case {
        const char* running;
        const char* current;  // a folder under versions; "-" holds no program
        const char* offered;  // "" for none
        const char* kind;     // "update", "installed" or "null"
        const char* version;  // of the reply
    };
    const Case cases[] = {
        {"0.1.2", "0.1.2", "0.2.0", "update", "0.2.0"},
        {"0.1.2", "0.10.0", "0.3.0", "installed", "0.10.0"},
        {"0.1.2", "0.10.0", "0.10.0", "installed", "0.10.0"},
        {"0.1.2", "0.10.0", "", "installed", "0.10.0"},
        {"0.1.2", "0.10.0", "0.11.0", "update", "0.11.0"},
        {"0.3.0", "0.1.2", "0.2.0", "null", ""},
        {"0.3.0", "0.1.2", "0.4.0", "update", "0.4.0"},
        {"0.1.2", "0.1.2", "", "null", ""},
        {"0.1.2", "-", "0.2.0", "update", "0.2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " running, current " + c.current + ", offered " + c.offered);
        fs::remove_all(root_ / "versions");
        fs::create_directories(root_ / "versions" / "-");
        place_version(root_, c.running);
        if (std::string(c.current) != "-") place_version(root_, c.current);
        point_current(root_, c.current);

        const std::string offered = c.offered;
        FakeHttpServer server([&](const FakeRequest&) {
            if (offered.empty()) return test::reply(204, "");
            nlohmann::json rel = {{"version", offered}, {"url", "http://127.0.0.1:1/pkg.zip"}, {"signature", "s"}};
            return test::reply(200, rel.dump());
        });
        UpdaterConfig config = config_;
        config.current_version = c.running;
        config.endpoints = {server.origin() + "/api/update/{{target}}/{{arch}}/{{current_version}}"};
        UpdaterService service(config, InstallLayout{root_});
        auto reply = service.check();
        ASSERT_TRUE(reply) << reply.error();
        const auto j = nlohmann::json::parse(*reply);
        if (std::string(c.kind) == "null") {
            EXPECT_TRUE(j.is_null()) << *reply;
        } else if (std::string(c.kind) == "installed") {
            EXPECT_EQ(j, nlohmann::json({{"installed", true}, {"currentVersion", c.running}, {"version", c.version}}));
        } else {
            EXPECT_EQ(j.value("version", ""), c.version) << *reply;
            EXPECT_TRUE(j.contains("rid")) << *reply;
            EXPECT_FALSE(j.contains("installed")) << *reply;
        }
    }
}

// An install never takes `current` back: not to a version older than, or the same as, the one it
// names, also when `current` moved on while the package downloaded.
TEST_F(Install, AnUpdateNeverInstallsAVersionThatIsNotNewerThanTheInstalledOne) {
    place_version(root_, "0.3.0");
    point_current(root_, "0.3.0");
    for (const char* version : {"0.2.0", "0.3.0"}) {
        const std::string pkg = package(tree_of(version));
        auto r = install(pkg, keys_.sign(pkg), version);
        ASSERT_FALSE(r) << version;
        EXPECT_EQ(r.error(), std::string("failed to install the update: version ") + version +
                                 " is not newer than the installed version 0.3.0");
        EXPECT_EQ(current_target(), "versions/0.3.0");
        EXPECT_EQ(test::read_bytes(root_ / "versions" / "0.3.0" / "zirv"), "program 0.3.0");
    }

    // The install script puts 0.5.0 in place while 0.4.0 downloads.
    const std::string pkg = package(tree_of("0.4.0"));
    FakeHttpServer server([&](const FakeRequest&) {
        place_version(root_, "0.5.0");
        point_current(root_, "0.5.0");
        return test::reply(200, pkg);
    });
    UpdateInfo info;
    info.version = "0.4.0";
    info.url = server.url("/pkg.zip");
    info.signature = keys_.sign(pkg);
    auto r = download_and_install(info, config_, InstallLayout{root_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to install the update: version 0.4.0 is not newer than the installed version 0.5.0");
    EXPECT_EQ(current_target(), "versions/0.5.0");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_ / "versions")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0.1.2", "0.3.0", "0.5.0"}));
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << e.path();

    // Newer than what `current` names: installed.
    const std::string pkg6 = package(tree_of("0.6.0"));
    ASSERT_TRUE(install(pkg6, keys_.sign(pkg6), "0.6.0"));
    EXPECT_EQ(current_target(), "versions/0.6.0");
}

// A download that stalls says that nothing arrived for the limit, after the client's own text.
TEST_F(Install, AStalledDownloadSaysThatNothingArrived) {
    config_.stall_limit = std::chrono::seconds(1);
    FakeHttpServer server([](const FakeRequest&) {
        return test::FakeReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x')}}, true};
    });
    UpdateInfo info;
    info.version = "0.2.0";
    info.url = server.url("/pkg.zip");
    info.signature = keys_.sign("x");
    auto r = download_and_install(info, config_, InstallLayout{root_});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to install the update: error reading a body from connection: nothing arrived for 1 s");
    EXPECT_EQ(current_target(), "versions/0.1.2");
    for (const auto& e : fs::directory_iterator(root_))
        EXPECT_TRUE(e.path().filename() == "versions" || e.path().filename() == "current") << e.path();
}

// A process id that no process has (one that has just ended).
pid_t ended_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// An install script stopped part way may leave `current` on its work, a whole version under a
// passing name: an update then keeps the version that folder holds as the one before, not the
// passing name.
TEST_F(Install, AnUpdateKeepsTheVersionBeforeWhenCurrentNamesAStoppedInstallsWork) {
    place_version(root_, "0.0.9");
    test::write_bytes(root_ / "versions" / "0.1.2" / "VERSION", "0.1.2\n");
    const std::string work = ".staging-" + std::to_string(ended_pid());
    fs::copy(root_ / "versions" / "0.1.2", root_ / "versions" / work, fs::copy_options::recursive);
    point_current(root_, work);

    const std::string pkg = package(tree_of("0.2.0"));
    auto r = install(pkg, keys_.sign(pkg), "0.2.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(current_target(), "versions/0.2.0");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root_ / "versions")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // The stopped install's work goes at the next start.
    EXPECT_EQ(left, (std::vector<std::string>{work, "0.1.2", "0.2.0"}));
}

// The install script's work, named by its process: cleared once that process has ended, however
// old or young; a version it set aside goes back to a free place, else goes once no program runs
// from it; what `current` names stays. Its half-made `current` links go like its trees.
TEST_F(Install, TheInstallScriptsLeftoversAreClearedOnceItHasEnded) {
    using namespace std::chrono;
    const auto started = system_clock::now() - minutes(30);
    const fs::path versions = root_ / "versions";
    auto tree = [&](const std::string& name, const std::string& version) {
        fs::create_directories(versions / name);
        test::write_bytes(versions / name / "zirv", "program");
        test::write_bytes(versions / name / "VERSION", version + "\n");
    };
    const std::string dead = std::to_string(ended_pid());
    const std::string alive = std::to_string(::getpid());
    tree(".staging-" + dead, "0.2.0");
    tree(".staging-" + alive, "0.2.0");      // a script that still runs
    tree(".old-" + dead, "0.1.2");           // its place is taken: goes
    tree(".old-" + std::to_string(ended_pid()), "0.0.8");  // its place is free: goes back
    tree(".old-0" + dead, "0.0.7");          // not a process's name
    tree(".old-" + alive, "0.0.6");
    // A set-aside version that a program still runs from.
    const std::string running_name = ".old-" + std::to_string(ended_pid());
    tree(running_name, "0.1.2");
    fs::copy_file("/bin/sleep", versions / running_name / "sleep");
    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::execl((versions / running_name / "sleep").c_str(), "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path exe = "/proc/" + std::to_string(sleeper) + "/exe";
    for (int i = 0; i < 1000 && fs::read_symlink(exe) != versions / running_name / "sleep"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(fs::read_symlink(exe), versions / running_name / "sleep");
    // Its half-made `current` links: of an ended script, of one that still runs, and look-alikes.
    const std::string dead_link = ".current.new-" + dead;
    for (const std::string& name : {dead_link, ".current.new-" + alive, ".current.new-0" + dead, ".current.new-x" + dead})
        fs::create_directory_symlink("versions/0.1.2", root_ / name);
    test::write_bytes(root_ / (".current.new-" + std::to_string(ended_pid())), "not a link");

    EXPECT_EQ(remove_update_leftovers(InstallLayout{root_}, started), 4u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / dead_link)));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root_)) beside.push_back(e.path().filename());
    EXPECT_EQ(beside.size(), 6u) << "only the ended script's link goes";
    auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(versions)) n.push_back(e.path().filename());
        std::sort(n.begin(), n.end());
        return n;
    };
    std::vector<std::string> want = {".old-0" + dead, ".old-" + alive, ".staging-" + alive, running_name, "0.0.8", "0.1.2"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
    EXPECT_EQ(test::read_bytes(versions / "0.0.8" / "VERSION"), "0.0.8\n");
    EXPECT_EQ(test::read_bytes(versions / "0.1.2" / "zirv"), "old program");

    // Once its program has ended, the set-aside version goes too.
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(remove_update_leftovers(InstallLayout{root_}, started), 1u);
    EXPECT_FALSE(fs::exists(versions / running_name));

    // A script stopped while `current` named its work: that is the version that starts, and stays.
    const std::string stopped = ".staging-" + std::to_string(ended_pid());
    tree(stopped, "0.1.2");
    point_current(root_, stopped);
    EXPECT_EQ(remove_update_leftovers(InstallLayout{root_}, started), 0u);
    EXPECT_TRUE(fs::exists(versions / stopped / "zirv"));
    EXPECT_EQ(current_target(), "versions/" + stopped);
}

}  // namespace
}  // namespace zirv::update

namespace zirv::update {
namespace {

// The package's `install` script run against packages that hold a stand-in program: a private
// home, and a `mv` in front of the system's that fails or kills the script at a chosen rename.
class InstallScript : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("zirv-install-script-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_ / "wrap");
        // Counts the renames; at number TEST_MV_STOP_AT, or at a rename onto a path that ends in
        // TEST_MV_STOP_ONTO, it kills the script (TEST_MV_STOP=kill) or fails as a rename can.
        test::write_bytes(base_ / "wrap" / "mv", R"SH(#!/bin/sh
n=$(( $(cat "$TEST_MV_COUNT" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$TEST_MV_COUNT"
for last; do :; done
if [ "$n" = "${TEST_MV_STOP_AT:-}" ] || { [ -n "${TEST_MV_STOP_ONTO:-}" ] && case $last in *"$TEST_MV_STOP_ONTO") true ;; *) false ;; esac; }; then
  [ "${TEST_MV_STOP:-}" = kill ] && kill -9 "$PPID"
  echo "mv: cannot move: Input/output error" >&2
  exit 1
fi
exec /bin/mv "$@"
)SH");
        fs::permissions(base_ / "wrap" / "mv", fs::perms::owner_all);
        fresh_home();
    }
    void TearDown() override { fs::remove_all(base_); }

    void fresh_home() {
        fs::remove_all(base_ / "home");
        fs::create_directories(base_ / "home");
    }
    fs::path home() const { return base_ / "home"; }
    fs::path root() const { return home() / ".local" / "share" / "zirv"; }
    fs::path bin() const { return home() / ".local" / "bin"; }
    fs::path apps() const { return home() / ".local" / "share" / "applications"; }
    std::string current() const { return fs::read_symlink(root() / "current").string(); }

    // An unpacked package of `version` laid out as scripts/package lays it out; its `install`.
    fs::path package(const std::string& version) {
        const fs::path dir = base_ / "packages" / ("zirv-" + version);
        if (!fs::exists(dir / "install")) {
            fs::create_directories(dir);
            test::write_bytes(dir / "zirv", "#!/bin/sh\necho " + version + "\n");
            test::write_bytes(dir / "VERSION", version + "\n");
            fs::copy_file(ZIRV_SOURCE_DIR "/scripts/zirv.desktop", dir / "zirv.desktop");
            for (const char* size : {"32x32", "128x128", "256x256"}) {
                fs::create_directories(dir / "icons" / "hicolor" / size / "apps");
                test::write_bytes(dir / "icons" / "hicolor" / size / "apps" / "zirv.png", "png");
            }
            fs::copy_file(ZIRV_SOURCE_DIR "/scripts/install", dir / "install");
            fs::permissions(dir / "install", fs::perms::owner_all);
        }
        return dir / "install";
    }

    struct Ran {
        int code = -1;
        std::string out;
    };
    // Runs the `install` of `version`'s package in the private home, `stop` set for the wrapped `mv`.
    Ran install(const std::string& version, const std::map<std::string, std::string>& stop = {}) {
        const std::string script = package(version).string();
        fs::remove(base_ / "mv-count");
        std::vector<std::string> env = {"HOME=" + home().string(),
                                        "PATH=" + (base_ / "wrap").string() + ":/usr/local/bin:/usr/bin:/bin",
                                        "TEST_MV_COUNT=" + (base_ / "mv-count").string(), "LC_ALL=C"};
        for (const auto& [k, v] : stop) env.push_back(k + "=" + v);
        std::vector<char*> envp, argv = {const_cast<char*>(script.c_str()), nullptr};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        Ran r;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
            if (n > 0) r.out.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }
    int renames() { return std::stoi(test::read_bytes(base_ / "mv-count")); }

    static std::vector<std::string> names(const fs::path& dir) {
        std::vector<std::string> n;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) n.push_back(e.path().filename());
        std::sort(n.begin(), n.end());
        return n;
    }

    fs::path base_;
};

// `install` killed at any of its renames, reinstalling the version `current` names or upgrading:
// the next install finishes, names the version that was really installed before (never a folder
// of the stopped install's work), keeps it as the version before, and clears every temporary name
// the stopped one left (its links, its menu entry, its trees).
TEST_F(InstallScript, AnInstallKilledAtAnyRenameIsFinishedByTheNextWithNothingHalfNamedLeft) {
    struct Next {
        const char* version;
        std::vector<std::string> said;  // what it may say it did
        std::vector<std::string> versions;
    };
    struct Case {
        const char* killed;  // the version whose install is killed
        std::vector<Next> next;
    };
    const Case cases[] = {
        {"0.2.0",
         {{"0.3.0", {"upgraded ZIRV 0.2.0 to 0.3.0"}, {"0.2.0", "0.3.0"}},
          {"0.2.0", {"installed ZIRV 0.2.0"}, {"0.1.0", "0.2.0"}},
          {"0.1.0", {"downgraded ZIRV 0.2.0 to 0.1.0"}, {"0.1.0", "0.2.0"}}}},
        {"0.3.0", {{"0.3.0", {"upgraded ZIRV 0.2.0 to 0.3.0", "installed ZIRV 0.3.0"}, {"0.2.0", "0.3.0"}}}},
    };
    // 0.1.0 then 0.2.0 installed; each kill starts from a copy of that home.
    ASSERT_EQ(install("0.1.0").code, 0);
    ASSERT_EQ(install("0.2.0").code, 0);
    const fs::path installed = base_ / "installed", killed_home = base_ / "killed";
    fs::copy(home(), installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto restore = [&](const fs::path& from) {
        fs::remove_all(home());
        fs::copy(from, home(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    for (const Case& c : cases) {
        for (int at = 1;; ++at) {
            SCOPED_TRACE(std::string("install of ") + c.killed + " killed at rename " + std::to_string(at));
            restore(installed);
            const Ran killed = install(c.killed, {{"TEST_MV_STOP", "kill"}, {"TEST_MV_STOP_AT", std::to_string(at)}});
            if (renames() < at) {
                ASSERT_EQ(killed.code, 0) << killed.out;
                break;
            }
            ASSERT_EQ(killed.code, 128 + SIGKILL) << killed.out;
            fs::remove_all(killed_home);
            fs::copy(home(), killed_home, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

            for (const Next& n : c.next) {
                SCOPED_TRACE(std::string("then ") + n.version);
                restore(killed_home);
                const Ran next = install(n.version);
                ASSERT_EQ(next.code, 0) << next.out;
                EXPECT_TRUE(std::any_of(n.said.begin(), n.said.end(), [&](const std::string& s) {
                    return next.out.find("[zirv install] " + s + " in ") != std::string::npos;
                })) << next.out;
                EXPECT_EQ(current(), "versions/" + std::string(n.version));
                EXPECT_EQ(test::read_bytes(root() / "current" / "VERSION"), std::string(n.version) + "\n");
                EXPECT_EQ(names(root() / "versions"), n.versions);
                EXPECT_EQ(names(root()), (std::vector<std::string>{"current", "versions"}));
                EXPECT_EQ(names(bin()), std::vector<std::string>{"zirv"});
                EXPECT_EQ(fs::read_symlink(bin() / "zirv"), root() / "current" / "zirv");
                for (const auto& name : names(apps())) EXPECT_EQ(name.find(".new-"), std::string::npos) << name;
                EXPECT_TRUE(fs::is_regular_file(apps() / "zirv.desktop"));
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Another install may be running: what it is working on is never touched, only what installs
// that have ended left.
TEST_F(InstallScript, TheWorkOfAnInstallThatStillRunsIsLeftAlone) {
    ASSERT_EQ(install("0.1.0").code, 0);
    const std::string alive = std::to_string(::getpid()), dead = std::to_string(ended_pid());
    const fs::path versions = root() / "versions";
    for (const std::string& pid : {alive, dead}) {
        fs::create_directory_symlink("versions/0.1.0", root() / (".current.new-" + pid));
        fs::create_symlink(root() / "current" / "zirv", bin() / (".zirv.new-" + pid));
        test::write_bytes(apps() / ("zirv.desktop.new-" + pid), "[Desktop Entry]\n");
        for (const std::string& work : {".staging-" + pid, ".old-" + pid}) {
            fs::create_directories(versions / work);
            test::write_bytes(versions / work / "VERSION", "0.0.5\n");
        }
    }
    // Not a process's name: not the install's work.
    fs::create_directory_symlink("versions/0.1.0", root() / (".current.new-0" + dead));

    const Ran r = install("0.2.0");
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(names(root()), (std::vector<std::string>{".current.new-0" + dead, ".current.new-" + alive, "current", "versions"}));
    EXPECT_EQ(names(bin()), (std::vector<std::string>{".zirv.new-" + alive, "zirv"}));
    EXPECT_FALSE(fs::exists(apps() / ("zirv.desktop.new-" + dead)));
    EXPECT_TRUE(fs::exists(apps() / ("zirv.desktop.new-" + alive)));
    EXPECT_EQ(names(versions), (std::vector<std::string>{".old-" + alive, ".staging-" + alive, "0.1.0", "0.2.0"}));
}

// A step after the switch that fails (the command's link, the menu entry, the icons): the new
// version is current, the script does the other steps, exits 1 and says what is missing, that
// the version is installed and current, and how to start it; once the cause is gone, installing
// again finishes the job.
TEST_F(InstallScript, AStepAfterTheSwitchThatFailsSaysWhatIsMissingAndWhatIsInstalled) {
    struct Case {
        const char* name;
        std::function<void()> spoil, mend;
        std::map<std::string, std::string> stop;
        std::string missing;
        std::string is = "is";  // "are" for the icons
    };
    const Case cases[] = {
        {"~/.local/bin is a file", [&] { fs::remove_all(bin()); test::write_bytes(bin(), "x"); },
         [&] { fs::remove(bin()); }, {}, "the command " + bin().string() + "/zirv"},
        // A link that already names `current` is left as it is: this one has to be made anew.
        {"the link's rename fails", [&] { fs::remove(bin() / "zirv"); }, [] {},
         {{"TEST_MV_STOP", "fail"}, {"TEST_MV_STOP_ONTO", "/.local/bin/zirv"}}, "the command " + bin().string() + "/zirv"},
        {"the menu folder is a file", [&] { fs::remove_all(apps()); test::write_bytes(apps(), "x"); },
         [&] { fs::remove(apps()); }, {}, "the menu entry " + apps().string() + "/zirv.desktop"},
        {"the icon folder is a file",
         [&] { fs::remove_all(home() / ".local/share/icons"); test::write_bytes(home() / ".local/share/icons", "x"); },
         [&] { fs::remove(home() / ".local/share/icons"); }, {},
         "the icons in " + (home() / ".local/share/icons/hicolor").string(), "are"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_home();
        ASSERT_EQ(install("0.1.0").code, 0);
        c.spoil();
        const Ran r = install("0.2.0", c.stop);
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_EQ(current(), "versions/0.2.0");
        EXPECT_NE(r.out.find("[zirv install] upgraded ZIRV 0.1.0 to 0.2.0 in " + root().string() + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[zirv install] could not make " + c.missing), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[zirv install] ZIRV 0.2.0 is installed in " + root().string() +
                             " and is the current version, but " + c.missing + " " + c.is + " missing\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("[zirv install] start ZIRV with " + root().string() + "/current/zirv"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("run this install again"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("start it from the menu entry ZIRV or with: zirv"), std::string::npos) << r.out;
        // The other steps were done, and nothing half-named is left.
        if (c.missing.find("command") == std::string::npos)
            EXPECT_EQ(fs::read_symlink(bin() / "zirv"), root() / "current" / "zirv");
        else
            EXPECT_TRUE(fs::is_regular_file(apps() / "zirv.desktop"));
        std::error_code ec;
        for (const auto& dir : {root(), bin(), apps()})
            for (const auto& e : fs::directory_iterator(dir, ec))
                EXPECT_EQ(e.path().filename().string().find(".new-"), std::string::npos) << e.path();

        c.mend();
        const Ran again = install("0.2.0");
        EXPECT_EQ(again.code, 0) << again.out;
        EXPECT_EQ(fs::read_symlink(bin() / "zirv"), root() / "current" / "zirv");
        EXPECT_TRUE(fs::is_regular_file(apps() / "zirv.desktop"));
        EXPECT_TRUE(fs::is_regular_file(home() / ".local/share/icons/hicolor/32x32/apps/zirv.png"));
    }
}

}  // namespace
}  // namespace zirv::update
