/*
 * Runs open_url against small shell scripts that stand where the browser launcher would. The
 * fixture makes a scratch folder, a test installs an opener through set_url_opener and calls
 * open_url, and the script leaves its traces in that folder. The opener runs in a process of its
 * own, so its effects are polled for with eventually instead of being read once. The opener
 * setting outlives a test, which is why the fixture clears it afterwards.
 */
#include "launch/open_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zirv {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (up to 10 s) until pred holds.
template <class P>
bool eventually(P pred) {
    // A thousand rounds of 10 ms make up the 10 s; the call after the loop catches a condition
    // that came true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class OpenUrlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char tmpl[] = "/tmp/zirv-open-url.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_ = dir_ / "args";
    }
    void TearDown() override {
        set_url_opener("");
        fs::remove_all(dir_);
    }

    // A stand-in opener that appends its argument count and arguments, NUL-separated.
    fs::path write_opener(const std::string& body) {
        fs::path p = dir_ / "opener";
        // The unnamed stream closes at the end of this statement. The script is thus complete
        // before it runs, and Linux refuses to execute a file that is still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        set_url_opener(p.string());
        return p;
    }
    fs::path recording_opener() {
        return write_opener("printf '%s\\0' \"$#\" \"$@\" >> '" + log_.string() + "'\n");
    }

    fs::path dir_, log_;
};

TEST_F(OpenUrlTest, RefusesAnythingButHttpsAndStartsNothing) {
    recording_opener();
    const std::string refused[] = {"http://example.com", "file:///etc/passwd", "",
                                   "HTTPS://example.com", "Https://example.com", "https:/",
                                   " https://example.com", "javascript:alert(1)",
                                   std::string("https://a\0b", 11)};
    for (const auto& url : refused) {
        Status s = open_url(url);
        ASSERT_FALSE(s.ok()) << url;
        EXPECT_EQ(s.error(), "開けないURLです: " + url);
    }
    // The accepted call gives the log something to wait for: had a refused address been logged
    // before it, the content could not equal this single entry.
    ASSERT_TRUE(open_url("https://last.example").ok());
    const std::string expected = std::string("1") + '\0' + "https://last.example" + '\0';
    EXPECT_TRUE(eventually([&] { return slurp(log_) == expected; })) << slurp(log_);
}

TEST_F(OpenUrlTest, TheAddressArrivesUnchangedAsOneArgument) {
    recording_opener();
    const std::string urls[] = {
        "https://",
        "https://example.com/a b/c?q=x y&r=1",
        "https://example.com/$(touch /tmp/zirv-pwned)`id`;|<>'\"\\*?~#%20",
        "https://例え.jp/パス?語=値",
        "https://example.com/--help -v",
    };
    std::string expected;
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        ASSERT_TRUE(open_url(url).ok());
        // The log is appended to, so the expectation grows with it. Waiting for each entry before
        // the next call keeps two openers from writing in the wrong order.
        expected += std::string("1") + '\0' + url + '\0';
        ASSERT_TRUE(eventually([&] { return slurp(log_) == expected; })) << slurp(log_);
    }
    // This file would exist if a shell had interpreted the $(...) in the address.
    EXPECT_FALSE(fs::exists("/tmp/zirv-pwned"));
}

TEST_F(OpenUrlTest, MissingOpenerIsReported) {
    set_url_opener((dir_ / "no-such-opener").string());
    Status s = open_url("https://example.com");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "ブラウザを開けません: No such file or directory");
}

TEST_F(OpenUrlTest, ReturnsWithoutWaitingAndLeavesNoZombie) {
    fs::path fifo = dir_ / "gate";
    fs::path pidfile = dir_ / "pid";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Blocks until the test opens the gate: open_url must return before that.
    write_opener("echo $$ > '" + pidfile.string() + "'\nread x < '" + fifo.string() + "'\n");
    ASSERT_TRUE(open_url("https://example.com").ok());
    // The shell creates the pid file before echo writes to it, so the wait is for content, not
    // existence.
    ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }));
    std::string pid = slurp(pidfile);
    pid.erase(pid.find_last_not_of("\n") + 1);
    fs::path proc = fs::path("/proc") / pid;
    EXPECT_TRUE(fs::exists(proc));
    { std::ofstream(fifo) << "go\n"; }
    // An unreaped child would stay in /proc as a zombie.
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); })) << slurp(proc / "stat");
}

#ifdef ZIRV_TEST_HOOKS
TEST_F(OpenUrlTest, TestBuildsTakeTheOpenerFromTheEnvironment) {
    fs::path opener = recording_opener();
    // Drops the path that recording_opener has just installed, leaving the environment variable as
    // the source.
    set_url_opener("");
    ::setenv("ZIRV_URL_OPENER", opener.c_str(), 1);
    ASSERT_TRUE(open_url("https://env.example").ok());
    const std::string expected = std::string("1") + '\0' + "https://env.example" + '\0';
    EXPECT_TRUE(eventually([&] { return slurp(log_) == expected; })) << slurp(log_);
}
#endif

}  // namespace
}  // namespace zirv
