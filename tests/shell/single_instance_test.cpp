/*
 * Exercises the hand-over between launches of one application: the first acquire() for an
 * identifier becomes primary and listens on a Unix socket, and later ones pass their arguments,
 * folder and startup id to it and become secondary. The fixture points XDG_RUNTIME_DIR at a fresh
 * temporary folder, so the socket lands there unless a test makes that folder unsuitable. All
 * instances live in the test process and therefore share its environment, descriptor limit and
 * umask, which the tests change and put back. Two tests without the fixture cover the time in a
 * startup id and the application context.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "shell/app_config.h"
#include "shell/single_instance.h"

namespace fs = std::filesystem;
using namespace zirv::shell;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/zirv-si-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        root = tmpl;
        runtime = root / "run";
        fs::create_directory(runtime);
        // Sets the exact mode whatever the umask is. A runtime folder open to others is passed
        // over for the app folder, which would move the socket away from where the tests expect
        // it.
        chmod(runtime.c_str(), 0700);
        if (const char* old = getenv("XDG_RUNTIME_DIR")) saved = old;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        // An empty string stands for a variable that was unset or empty before; both end up unset.
        if (saved.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
        fs::remove_all(root);
    }

    // Collects launches handed to the running instance.
    struct Inbox {
        // Guards got, which the handler fills while the test thread waits.
        std::mutex m;
        std::condition_variable cv;
        std::vector<SecondLaunch> got;
        void add(SecondLaunch l) {
            std::lock_guard lock(m);
            got.push_back(std::move(l));
            cv.notify_all();
        }
        // Waits until n launches have arrived in total, not n new ones. The condition is tested
        // before sleeping, so a launch that came earlier is not missed; after ten seconds without
        // enough of them the result is false.
        bool wait(size_t n) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
        }
    };

    fs::path root, runtime;
    std::string saved;
};

}  // namespace

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheRunningOne) {
    auto first = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv"}, "/");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
    EXPECT_EQ((*first)->socket_path(), runtime / "com.zirv.test.sock");
    struct stat st{};
    ASSERT_EQ(stat((*first)->socket_path().c_str(), &st), 0);
    // 077 covers every permission bit of group and others, so a mode such as 0600 leaves 0.
    EXPECT_EQ(st.st_mode & 077, 0u) << "only this user may connect";

    // A launch that arrives before the handler is set waits for it.
    auto second = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv", "--autostart"}, "/home/u/日本");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);

    Inbox inbox;
    (*first)->on_second_launch([&](SecondLaunch l) { inbox.add(std::move(l)); });
    // Waiting here before the third launch starts fixes the order, so got[0] and got[1] can be
    // told apart below.
    ASSERT_TRUE(inbox.wait(1));
    auto third = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv"}, "/tmp");
    ASSERT_TRUE(third.ok());
    EXPECT_EQ((*third)->role(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(inbox.wait(2));
    EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"zirv", "--autostart"}));
    EXPECT_EQ(inbox.got[0].cwd, "/home/u/日本");
    EXPECT_EQ(inbox.got[1].cwd, "/tmp");

    // Another identifier is another application.
    auto other = SingleInstance::acquire("com.zirv.other", root / "app", {}, "/");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ((*other)->role(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, TheLaunchsStartupIdTravelsWithIt) {
    auto first = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv"}, "/");
    ASSERT_TRUE(first.ok()) << first.error();
    Inbox inbox;
    (*first)->on_second_launch([&](SecondLaunch l) { inbox.add(std::move(l)); });

    // DESKTOP_STARTUP_ID wins when both variables are set; the activation token counts when the
    // former is unset. With neither, the launch still arrives, carrying an empty id.
    struct Case {
        const char* desktop_startup_id;  // nullptr: not set
        const char* activation_token;
        std::string expected;
    } cases[] = {
        {"launcher-1234-host-zirv-0_TIME98765", nullptr, "launcher-1234-host-zirv-0_TIME98765"},
        {nullptr, "token-from-the-compositor", "token-from-the-compositor"},
        {"x11-id_TIME5", "wayland-token", "x11-id_TIME5"},
        {"", nullptr, ""},
        {nullptr, nullptr, ""},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        if (c.desktop_startup_id) setenv("DESKTOP_STARTUP_ID", c.desktop_startup_id, 1);
        else unsetenv("DESKTOP_STARTUP_ID");
        if (c.activation_token) setenv("XDG_ACTIVATION_TOKEN", c.activation_token, 1);
        else unsetenv("XDG_ACTIVATION_TOKEN");
        auto later = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv"}, "/");
        ASSERT_TRUE(later.ok()) << later.error();
        EXPECT_EQ((*later)->role(), SingleInstance::Role::Secondary);
        ASSERT_TRUE(inbox.wait(++n));
        // This block reads got directly, so it takes the lock that wait() has released.
        std::lock_guard lock(inbox.m);
        EXPECT_EQ(inbox.got.back().startup_id, c.expected) << c.expected;
    }
    // The environment belongs to the whole process, so a leftover id would travel with launches in
    // later tests.
    unsetenv("DESKTOP_STARTUP_ID");
    unsetenv("XDG_ACTIVATION_TOKEN");
}

// The launch time is an X server time (32 bits); an id whose time does not fit carries none.
TEST(StartupId, TheLaunchTimeIsReadOnlyWhenItFits) {
    // Zero means both a real time of 0 and no usable time. 2^64 + 1 would come out as 1 if the sum
    // wrapped, so expecting 0 shows that overflow is detected. Leading zeros do not count against
    // the range, the last _TIME wins, and reading stops at the first character that is not a
    // digit.
    struct Case {
        const char* id;
        uint32_t time;
    } cases[] = {
        {"launcher-1234-host-zirv-0_TIME98765", 98765},
        {"x_TIME0", 0},
        {"x_TIME4294967295", 4294967295u},
        {"x_TIME0000000000000000000042", 42},
        {"x_TIME4294967296", 0},
        {"x_TIME18446744073709551617", 0},  // 2^64 + 1
        {"x_TIME99999999999999999999999999999999", 0},
        {"a_TIME1_TIME2", 2},
        {"x_TIME7-later", 7},
        {"x_TIME", 0},
        {"x_TIME-5", 0},
        {"no-time-here", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(startup_id_time(c.id), c.time) << c.id;
}

TEST_F(SingleInstanceTest, ARunOutOfDescriptorsDoesNotEndTheHandOver) {
    auto first = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv"}, "/");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
    Inbox inbox;
    (*first)->on_second_launch([&](SecondLaunch l) { inbox.add(std::move(l)); });

    // A connection arrives while the process has no descriptor left for it.
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (*first)->socket_path().string();
    // The zeroed addr supplies the terminating null that size() leaves out. The path has to stay
    // shorter than sun_path, which the short temporary folder ensures.
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit), 0);
    rlimit low = saved_limit;
    // Lowers only the soft limit, so the old value can be restored later. It also keeps the
    // filling loop short; a limit already below 256 stays as it is.
    low.rlim_cur = std::min<rlim_t>(saved_limit.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    // Each dup takes one free descriptor until the limit stops it; EMFILE then confirms that this
    // was the reason.
    for (int fd; (fd = dup(client)) >= 0;) filler.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    // The client already owns its descriptor and the kernel queues the connection before it is
    // accepted, so connecting works even now.
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the accept fails meanwhile
    for (int fd : filler) close(fd);
    // The limit applies to the whole process, so it is raised again before the next acquire()
    // needs descriptors.
    setrlimit(RLIMIT_NOFILE, &saved_limit);
    close(client);

    // Once descriptors are free again, a later launch still reaches the running instance.
    auto second = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv", "--again"}, "/tmp");
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->role(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(inbox.wait(1));
    EXPECT_EQ(inbox.got.back().args, (std::vector<std::string>{"zirv", "--again"}));
}

TEST_F(SingleInstanceTest, APeerThatSaysNothingDoesNotHoldUpTheNextLaunch) {
    auto first = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv"}, "/");
    ASSERT_TRUE(first.ok()) << first.error();
    Inbox inbox;
    (*first)->on_second_launch([&](SecondLaunch l) { inbox.add(std::move(l)); });

    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (*first)->socket_path().string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::promise<SingleInstance::Role> role;
    // Runs on its own thread so that a hand-over that hangs shows up as a timeout instead of
    // blocking the test.
    std::thread later([&] {
        auto second = SingleInstance::acquire("com.zirv.test", root / "app", {"zirv", "--next"}, "/");
        // A failed acquire() is reported as Primary, which makes the role check below fail.
        role.set_value(second.ok() ? (*second)->role() : SingleInstance::Role::Primary);
    });
    auto answer = role.get_future();
    bool handed = answer.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    close(silent);  // lets a stuck hand-over finish, so the thread can be joined either way
    // Joined before the fatal check, because returning with a joinable thread would terminate the
    // process.
    later.join();
    ASSERT_TRUE(handed) << "the launch waited on the silent peer";
    EXPECT_EQ(answer.get(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(inbox.wait(1));
    EXPECT_EQ(inbox.got.back().args, (std::vector<std::string>{"zirv", "--next"}));
}

TEST_F(SingleInstanceTest, TheNextStartAfterTheRunningOneEndsIsPrimary) {
    {
        // The process lives on after this block, so the role must be given up by the destructor,
        // not by process exit.
        auto first = SingleInstance::acquire("com.zirv.test", root / "app", {}, "/");
        ASSERT_TRUE(first.ok());
        ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
    }
    // A socket file left behind by an instance that ended does not count.
    auto again = SingleInstance::acquire("com.zirv.test", root / "app", {}, "/");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ((*again)->role(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, FallsBackToThePrivateAppFolderWhenTheRuntimeFolderIsShared) {
    chmod(runtime.c_str(), 0755);
    // With this umask a plainly created folder would end up as 0755, so finding 0700 shows that
    // the mode is narrowed on purpose. The old umask returns before any check can leave the test.
    const mode_t old_umask = umask(022);
    auto dir = instance_dir(root / "app");
    umask(old_umask);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, root / "app");
    auto mode_of = [](const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode_of(root / "app"), 0700u) << "made private";

    // A folder the user opened for reading keeps its mode; one that others could write into
    // loses only that.
    for (auto [before, after] : {std::pair<mode_t, mode_t>{0755, 0755}, {0750, 0750}, {0777, 0755}, {0770, 0750}}) {
        // Only the write bits of group and others are removed: 0777 becomes 0755 and 0770 becomes
        // 0750, while 0755 and 0750 stay the same.
        ASSERT_EQ(chmod((root / "app").c_str(), before), 0);
        ASSERT_TRUE(instance_dir(root / "app").ok());
        EXPECT_EQ(mode_of(root / "app"), after) << std::oct << before;
    }

    // Without the variable the app folder is used as well; TearDown restores the saved value.
    unsetenv("XDG_RUNTIME_DIR");
    auto guard = SingleInstance::acquire("com.zirv.test", root / "app", {}, "/");
    ASSERT_TRUE(guard.ok());
    EXPECT_EQ((*guard)->socket_path(), root / "app" / "com.zirv.test.sock");
}

TEST(AppContextThread, BuildsTheContextOnItsOwnThread) {
    AssetTable assets;
    auto ctx = create_app_context_on_thread(assets);
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    EXPECT_EQ(ctx->config.identifier, "com.zirv.app");
    // The context points at the caller's table instead of holding a copy, so the table must
    // outlive it.
    EXPECT_EQ(ctx->assets, &assets);
    EXPECT_TRUE(ctx->default_window_icon.has_value());
}
