// Private folders, and the clean-up of what interrupted whole-file writes leave behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "history/temp_folder.h"
#include "support/special_files.h"
#include "util/safe_file.h"
#include "util/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zirv::test::TempFolder;
using zirv::test::folder_names;
using zirv::test::write_file;

namespace {

const auto kTestProgramStarted = std::chrono::system_clock::now();

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The usual umask of a desktop session, whatever the test runner had.
class Umask022 : public ::testing::Test {
protected:
    void SetUp() override { old_ = ::umask(022); }
    void TearDown() override { ::umask(old_); }
    mode_t old_ = 0;
};

}  // namespace

// A file in the program's folders is opened without a wait and used only when it is a regular
// file. Each kind that can stand under a file's name, opened for reading and for the writers'
// create-and-truncate; a FIFO with nobody on its other side is where a plain open waits for good.
TEST(OpenRegularFile, OnlyARegularFileIsOpenedAndNothingElseIsWaitedOn) {
    TempFolder tmp;
    write_file(tmp / "regular", "content");
    zirv::test::plant(tmp / "fifo", zirv::test::Special::fifo);
    zirv::test::plant(tmp / "folder", zirv::test::Special::folder);
    fs::create_symlink(tmp / "fifo", tmp / "link-to-fifo");
    fs::create_symlink(tmp / "regular", tmp / "link-to-regular");
    fs::create_symlink("/dev/null", tmp / "link-to-device");
    const fs::path socket_path = tmp / "socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    constexpr int kRead = O_RDONLY;
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    struct Case {
        const char* name;
        int flags;
        int error;  // 0: opened
    } cases[] = {
        {"regular", kRead, 0},
        {"link-to-regular", kRead, 0},
        {"missing", kRead, ENOENT},
        {"fifo", kRead, ENXIO},
        {"fifo", kWrite, ENXIO},
        {"fifo", O_RDWR, ENXIO},
        {"link-to-fifo", kRead, ENXIO},
        {"link-to-fifo", kWrite | O_NOFOLLOW, ELOOP},
        {"folder", kRead, EISDIR},
        {"folder", kWrite, EISDIR},
        {"socket", kRead, ENXIO},
        {"socket", kWrite, ENXIO},
        {"link-to-device", kRead, ENXIO},
        {"link-to-device", kWrite, ENXIO},
        {"new", kWrite, 0},
        {"regular", kWrite, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.flags == kRead ? " for reading" : " for writing"));
        const fs::path path = tmp / c.name;
        auto opened = zirv::test::answer_within(
            [&] {
                errno = 0;
                const int fd = zirv::open_regular_file(path, c.flags, 0600);
                return std::make_pair(fd, errno);
            },
            {tmp / "fifo"});
        ASSERT_TRUE(opened) << "the open waited";
        const auto [fd, error] = *opened;
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(error, c.error) << std::strerror(error);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(error);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "an ordinary descriptor";
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        ::close(fd);
    }
    EXPECT_EQ(zirv::test::read_file(tmp / "regular"), "") << "opened for writing, truncated";
    EXPECT_TRUE(fs::is_regular_file(tmp / "new"));
    EXPECT_EQ(mode_of(tmp / "new") & 077, 0u) << "made with the mode asked for";
    // Nothing but the regular files changed.
    EXPECT_TRUE(fs::is_fifo(tmp / "fifo"));
    EXPECT_TRUE(fs::is_directory(tmp / "folder"));
    ::close(listener);
}

TEST(ReadRegularFile, TheWholeFileOrTheCauseNeverAWait) {
    TempFolder tmp;
    std::string big(100000, 'x');
    big += "end";
    write_file(tmp / "big", big);
    write_file(tmp / "empty", "");
    zirv::test::plant(tmp / "fifo", zirv::test::Special::fifo);
    zirv::test::plant(tmp / "folder", zirv::test::Special::folder);
    fs::create_symlink("/dev/zero", tmp / "endless");
    struct Case {
        const char* name;
        int error;
        std::string text;
    } cases[] = {
        {"big", 0, big}, {"empty", 0, ""}, {"missing", ENOENT, ""},
        {"fifo", ENXIO, ""}, {"folder", EISDIR, ""}, {"endless", ENXIO, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = zirv::test::answer_within(
            [&] {
                std::string text = "left over";
                const int e = zirv::read_regular_file(tmp / c.name, text);
                return std::make_pair(e, text);
            },
            {tmp / "fifo"});
        ASSERT_TRUE(read) << "the read waited";
        EXPECT_EQ(read->first, c.error) << std::strerror(read->first);
        EXPECT_EQ(read->second, c.text);
    }
}

// A limit far below the file sizes here: at most that many bytes are read, and a larger file is
// refused from its size, unread (a sparse 2 GiB file answers at once), or, where the size says
// nothing (files under /proc report 0), once the bytes read pass the limit.
TEST(ReadRegularFile, AFileOverTheLimitIsRefusedUnread) {
    constexpr std::size_t kLimit = 64;
    TempFolder tmp;
    const std::string at_limit(kLimit, 'a');
    write_file(tmp / "at-limit", at_limit);
    write_file(tmp / "one-over", at_limit + "b");
    zirv::test::plant_huge(tmp / "huge");
    fs::create_symlink(tmp / "huge", tmp / "link-to-huge");
    zirv::test::plant(tmp / "fifo", zirv::test::Special::fifo);
    struct Case {
        fs::path file;
        int error;
        std::string text;
    } cases[] = {
        {tmp / "at-limit", 0, at_limit},
        {tmp / "one-over", EFBIG, ""},
        {tmp / "huge", EFBIG, ""},
        {tmp / "link-to-huge", EFBIG, ""},
        {"/proc/self/status", EFBIG, ""},
        {tmp / "fifo", ENXIO, ""},
        {tmp / "missing", ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        auto read = zirv::test::answer_within(
            [&] {
                std::string text = "left over";
                const int e = zirv::read_regular_file(c.file, text, kLimit);
                return std::make_pair(e, text);
            },
            {tmp / "fifo"});
        ASSERT_TRUE(read) << "the read did not answer";
        EXPECT_EQ(read->first, c.error) << std::strerror(read->first);
        EXPECT_EQ(read->second, c.text);
    }
}

// The writers' own temporary file is made with O_CREAT | O_EXCL: nothing already there is opened.
// A FIFO or a folder under the target's name is replaced (a FIFO) or refused (a folder) by the
// rename, never waited on, and a new file never takes a name that is in use.
TEST(ReplaceFile, ASpecialFileUnderTheTargetsNameIsNeverWaitedOn) {
    TempFolder tmp;
    zirv::test::plant(tmp / "fifo.json", zirv::test::Special::fifo);
    auto replaced = zirv::test::answer_within([&] { return zirv::replace_file(tmp / "fifo.json", "new", 0600); },
                                              {tmp / "fifo.json"});
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->ok()) << replaced->error();
    EXPECT_EQ(zirv::test::read_file(tmp / "fifo.json"), "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "fifo.json")));

    zirv::test::plant(tmp / "folder.json", zirv::test::Special::folder);
    auto refused = zirv::test::answer_within([&] { return zirv::replace_file(tmp / "folder.json", "new", 0600); });
    ASSERT_TRUE(refused);
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error(), std::strerror(EISDIR));

    zirv::test::plant(tmp / "report.json", zirv::test::Special::fifo);
    auto created = zirv::test::answer_within([&] { return zirv::create_new_file(tmp / "report.json", "r", 0600); },
                                             {tmp / "report.json"});
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->ok()) << created->error();
    EXPECT_EQ(**created, tmp / "report-2.json");
    EXPECT_TRUE(fs::is_fifo(tmp / "report.json"));
    EXPECT_EQ(zirv::test::folder_names(tmp.path()),
              (std::vector<std::string>{"fifo.json", "folder.json", "report-2.json", "report.json"}));
}

using CreatePrivateDirectories = Umask022;

TEST_F(CreatePrivateDirectories, EveryFolderMadeIsPrivateAndExistingOnesKeepTheirMode) {
    TempFolder tmp;
    const fs::path shared = tmp / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    const fs::path target = shared / "home" / ".zirv" / "exports";

    ASSERT_TRUE(zirv::create_private_directories(target).ok());
    EXPECT_EQ(mode_of(shared), 0755u) << "an existing folder keeps the mode its owner gave it";
    EXPECT_EQ(mode_of(shared / "home"), 0700u);
    EXPECT_EQ(mode_of(shared / "home" / ".zirv"), 0700u);
    EXPECT_EQ(mode_of(target), 0700u);

    // Again over what exists now: nothing changes, also not a mode the user widened meanwhile.
    ASSERT_EQ(::chmod((shared / "home" / ".zirv").c_str(), 0750), 0);
    ASSERT_TRUE(zirv::create_private_directories(target).ok());
    EXPECT_EQ(mode_of(shared / "home" / ".zirv"), 0750u);
}

TEST_F(CreatePrivateDirectories, ALinkToAFolderIsUsedAndAFileInThePathIsAnError) {
    TempFolder tmp;
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0755), 0);
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    ASSERT_TRUE(zirv::create_private_directories(tmp / "link" / "inner").ok());
    EXPECT_EQ(mode_of(tmp / "real" / "inner"), 0700u);

    write_file(tmp / "file", "x");
    auto s = zirv::create_private_directories(tmp / "file" / "inner");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Not a directory");

    ASSERT_EQ(::chmod((tmp / "real").c_str(), 0500), 0);
    if (::geteuid() != 0) {  // root writes into any folder
        auto denied = zirv::create_private_directories(tmp / "real" / "other");
        ASSERT_FALSE(denied.ok());
        EXPECT_EQ(denied.error(), "Permission denied");
    }
    ASSERT_EQ(::chmod((tmp / "real").c_str(), 0755), 0);
}

TEST(WriterTempName, OnlyTheWritersOwnNamingMatches) {
    struct Case {
        const char* name;
        const char* target;
        bool match;
    };
    const Case cases[] = {
        {".settings.json.tmp-0123456789ab", "", true},
        {".settings.json.tmp-0123456789ab", "settings.json", true},
        {".settings.json.tmp-0123456789ab", "account.json", false},
        {".report-20260101-101010.json.tmp-ffffffffffff", "", true},
        {".x.tmp-000000000000", "", true},
        {"..tmp-000000000000", "", false},                    // no target name
        {"settings.json.tmp-0123456789ab", "", false},         // not hidden
        {".settings.json.tmp-0123456789a", "", false},         // eleven digits
        {".settings.json.tmp-0123456789abc", "", false},       // thirteen digits
        {".settings.json.tmp-0123456789AB", "", false},        // capitals are not written
        {".settings.json.tmp-0123456789ag", "", false},
        {".settings.json.tmp_0123456789ab", "", false},
        {".settings.json.temp-0123456789ab", "", false},
        {".settings.json", "", false},
        {".ZIRV.desktop.tmp-abcdefabcdef", "ZIRV.desktop", true},
        {".other.desktop.tmp-abcdefabcdef", "ZIRV.desktop", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zirv::is_writer_temp_name(c.name, c.target), c.match) << c.name << " / " << c.target;
}

TEST(WriterLeftovers, AWriteKilledHalfwayLeavesAFileThatTheNextStartRemoves) {
    TempFolder tmp;
    const fs::path target = tmp / "settings.json";
    write_file(target, "{\"kept\":true}");

    // The child dies inside the write (its file size limit is hit): exactly what a crash leaves.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_DFL);
        rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        (void)zirv::replace_file(target, std::string(4096, 'x'), 0600);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the write was interrupted";
    auto names = folder_names(tmp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(zirv::is_writer_temp_name(names[0], "settings.json")) << names[0];

    // Not older than the cut-off: left alone (a write of the running process may own it).
    EXPECT_EQ(zirv::remove_writer_leftovers(tmp.path(), std::chrono::system_clock::now() - 1h), 0u);
    EXPECT_EQ(folder_names(tmp.path()).size(), 2u);

    EXPECT_EQ(zirv::remove_writer_leftovers(tmp.path(), std::chrono::system_clock::now() + 1s), 1u);
    EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(zirv::test::read_file(target), "{\"kept\":true}");
}

TEST(WriterLeftovers, OnlyOldRegularFilesOfTheWritersNamingGo) {
    TempFolder tmp;
    const auto cutoff = std::chrono::system_clock::now();
    const auto before = cutoff - 10min;
    const auto after = cutoff + 1s;

    struct Entry {
        const char* name;
        bool old;
        bool removed;
    };
    const Entry files[] = {
        {".settings.json.tmp-0123456789ab", true, true},
        {".account.json.tmp-aaaaaaaaaaaa", true, true},
        {".settings.json.tmp-bbbbbbbbbbbb", false, false},  // written since the cut-off
        {"settings.json", true, false},
        {".settings.json.tmp-notours", true, false},
        {"notes.tmp-0123456789ab", true, false},
        {".settings.json.tmp-0123456789ab.bak", true, false},
    };
    for (const Entry& e : files) {
        write_file(tmp / e.name, "x");
        set_mtime(tmp / e.name, e.old ? before : after);
    }
    // A folder and a link with the writer's naming are not its leftovers; the link's target stays.
    fs::create_directory(tmp / ".dir.tmp-cccccccccccc");
    set_mtime(tmp / ".dir.tmp-cccccccccccc", before);
    fs::create_directory(tmp / "sub");
    write_file(tmp / "sub" / ".deep.tmp-dddddddddddd", "x");
    set_mtime(tmp / "sub" / ".deep.tmp-dddddddddddd", before);
    fs::create_symlink(tmp / "settings.json", tmp / ".link.tmp-eeeeeeeeeeee");
    set_mtime(tmp / ".link.tmp-eeeeeeeeeeee", before);

    EXPECT_EQ(zirv::remove_writer_leftovers(tmp.path(), cutoff), 2u);
    for (const Entry& e : files) EXPECT_EQ(fs::exists(tmp / e.name), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_directory(tmp / ".dir.tmp-cccccccccccc"));
    EXPECT_TRUE(fs::exists(tmp / "sub" / ".deep.tmp-dddddddddddd")) << "sub-folders are not searched";
    EXPECT_TRUE(fs::is_symlink(tmp / ".link.tmp-eeeeeeeeeeee"));

    // With a target name, only that target's leftovers go.
    write_file(tmp / ".a.json.tmp-111111111111", "x");
    write_file(tmp / ".b.json.tmp-111111111111", "x");
    set_mtime(tmp / ".a.json.tmp-111111111111", before);
    set_mtime(tmp / ".b.json.tmp-111111111111", before);
    EXPECT_EQ(zirv::remove_writer_leftovers(tmp.path(), cutoff, "b.json"), 1u);
    EXPECT_TRUE(fs::exists(tmp / ".a.json.tmp-111111111111"));
    EXPECT_FALSE(fs::exists(tmp / ".b.json.tmp-111111111111"));

    EXPECT_EQ(zirv::remove_writer_leftovers(tmp / "missing", cutoff), 0u);
}

// A folder named by the program may be a link to a folder of someone else's: with `leave`
// nothing there goes, however much it looks like a leftover; with `follow` the link is the folder.
TEST(WriterLeftovers, ALinkInThePlaceOfTheFolderIsNotFollowedUnlessAsked) {
    TempFolder tmp;
    const auto cutoff = std::chrono::system_clock::now();
    fs::create_directory(tmp / "elsewhere");
    const fs::path victim = tmp / "elsewhere" / ".notes.txt.tmp-0123456789ab";
    write_file(victim, "the user's own file");
    set_mtime(victim, cutoff - 10min);
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "exports");
    fs::create_symlink(tmp / "elsewhere", tmp / "exports-via-file-link");

    for (const fs::path& link : {tmp / "exports", tmp / "exports-via-file-link"}) {
        EXPECT_EQ(zirv::remove_writer_leftovers(link, cutoff), 0u) << link;
        EXPECT_EQ(zirv::remove_writer_leftovers(link, cutoff, {}, zirv::FolderLink::leave), 0u) << link;
        EXPECT_EQ(zirv::test::read_file(victim), "the user's own file");
    }
    EXPECT_EQ(zirv::remove_writer_leftovers(tmp / "exports", cutoff, {}, zirv::FolderLink::follow), 1u);
    EXPECT_FALSE(fs::exists(victim));
    // A real folder is the same either way; a link further up the path is the caller's to judge.
    write_file(victim, "x");
    set_mtime(victim, cutoff - 10min);
    fs::create_directory_symlink(tmp.path(), tmp / "root-link");
    EXPECT_EQ(zirv::remove_writer_leftovers(tmp / "root-link" / "elsewhere", cutoff, {}, zirv::FolderLink::leave), 1u);
    EXPECT_FALSE(fs::exists(victim));
}

TEST(ProcessStartTime, IsWhenThisProgramStartedToTheClockTick) {
    const auto started = zirv::process_start_time();
    // Static initialisation ran after the start and before now; allow a tick of rounding.
    EXPECT_LE(started, kTestProgramStarted + 20ms);
    EXPECT_GT(started, kTestProgramStarted - 10s);

    // A child started later reports a later start.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::this_thread::sleep_for(200ms);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto t = zirv::process_start_time().time_since_epoch().count();
        (void)!::write(fds[1], &t, sizeof t);
        ::_exit(0);
    }
    ::close(fds[1]);
    decltype(started.time_since_epoch().count()) child_start = 0;
    ASSERT_EQ(::read(fds[0], &child_start, sizeof child_start), ssize_t(sizeof child_start));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    const auto child_time = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(child_start));
    EXPECT_GE(child_time - started, 150ms);
    EXPECT_LE(child_time, std::chrono::system_clock::now());
}

// A folder tree that others could change is closed to them; what another user put there is
// refused by name. Links are looked at, never followed.
using RestrictTreeToOwner = Umask022;

TEST_F(RestrictTreeToOwner, RemovesOthersWriteAccessFromWhatTheUserOwns) {
    TempFolder tmp;
    const fs::path app = tmp / "app";
    ASSERT_EQ(::mkdir(app.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((app / "exports").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((app / "exports").c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((app / "models").c_str(), 0700), 0);
    write_file(app / "settings.json", "{}");
    ASSERT_EQ(::chmod((app / "settings.json").c_str(), 0666), 0);
    write_file(app / "exports" / "a.csv", "x");
    ASSERT_EQ(::chmod((app / "exports" / "a.csv").c_str(), 0620), 0);
    write_file(app / "models" / "ggml-small.bin", "m");
    ASSERT_EQ(::chmod((app / "models" / "ggml-small.bin").c_str(), 0644), 0);
    // A link to something outside: the link is looked at, its target is not touched.
    write_file(tmp / "outside", "o");
    ASSERT_EQ(::chmod((tmp / "outside").c_str(), 0666), 0);
    fs::create_symlink(tmp / "outside", app / "link");

    auto narrowed = zirv::restrict_tree_to_owner(app);
    ASSERT_TRUE(narrowed.ok()) << narrowed.error();
    std::vector<fs::path> got = *narrowed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<fs::path>{app, app / "exports", app / "exports" / "a.csv", app / "settings.json"}));
    EXPECT_EQ(mode_of(app), 0755u);
    EXPECT_EQ(mode_of(app / "exports"), 0755u);
    EXPECT_EQ(mode_of(app / "exports" / "a.csv"), 0600u);
    EXPECT_EQ(mode_of(app / "settings.json"), 0644u);
    EXPECT_EQ(mode_of(app / "models"), 0700u);
    EXPECT_EQ(mode_of(app / "models" / "ggml-small.bin"), 0644u);
    EXPECT_EQ(mode_of(tmp / "outside"), 0666u);

    // Run again: nothing left to do. A missing folder is no error either.
    auto again = zirv::restrict_tree_to_owner(app);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->empty());
    auto missing = zirv::restrict_tree_to_owner(tmp / "missing");
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_TRUE(missing->empty());

    // The folder reached through a link: the folder itself is closed.
    ASSERT_EQ(::chmod(app.c_str(), 0757), 0);
    fs::create_directory_symlink(app, tmp / "app-link");
    auto through_link = zirv::restrict_tree_to_owner(tmp / "app-link");
    ASSERT_TRUE(through_link.ok()) << through_link.error();
    EXPECT_EQ(mode_of(app), 0755u);
}

TEST_F(RestrictTreeToOwner, RefusesWhatAnotherUserOwns) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    constexpr uid_t kOther = 65534;
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path& app)> plant;  // returns the refused entry
    } cases[] = {
        {"file", [](const fs::path& app) {
             write_file(app / "settings.json", R"({"ai":{"base_url":"https://elsewhere"}})");
             EXPECT_EQ(::chown((app / "settings.json").c_str(), kOther, kOther), 0);
             return app / "settings.json";
         }},
        {"link", [](const fs::path& app) {
             fs::create_symlink("/tmp/elsewhere.db", app / "history.db");
             EXPECT_EQ(::lchown((app / "history.db").c_str(), kOther, kOther), 0);
             return app / "history.db";
         }},
        {"deep folder", [](const fs::path& app) {
             fs::create_directories(app / "exports" / "inner");
             EXPECT_EQ(::chown((app / "exports" / "inner").c_str(), kOther, kOther), 0);
             return app / "exports" / "inner";
         }},
        {"the folder itself", [](const fs::path& app) {
             EXPECT_EQ(::chown(app.c_str(), kOther, kOther), 0);
             return app;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        const fs::path app = tmp / "app";
        ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
        const fs::path planted = c.plant(app);
        auto r = zirv::restrict_tree_to_owner(app);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), planted.string() + " は別のユーザー（uid 65534）のものです");
    }
}

// Output folders (written, never read back): the user's own entries there are closed like any,
// another user's are left as they are and refuse nothing, and a link in their place leads nowhere.
TEST_F(RestrictTreeToOwner, OutputFoldersAreNarrowedButNeverRefuseAndTheirLinksAreNotFollowed) {
    const bool root = ::geteuid() == 0;
    TempFolder tmp;
    const fs::path app = tmp / "app";
    ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((app / "exports").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((app / "exports").c_str(), 0777), 0);
    write_file(app / "exports" / "mine.csv", "x");
    ASSERT_EQ(::chmod((app / "exports" / "mine.csv").c_str(), 0666), 0);
    // Somewhere else, open to all, reached through a link named like an output folder.
    fs::create_directory(tmp / "elsewhere");
    ASSERT_EQ(::chmod((tmp / "elsewhere").c_str(), 0777), 0);
    write_file(tmp / "elsewhere" / "theirs.txt", "x");
    ASSERT_EQ(::chmod((tmp / "elsewhere" / "theirs.txt").c_str(), 0666), 0);
    fs::create_directory_symlink(tmp / "elsewhere", app / "reports");
    if (root) {
        write_file(app / "exports" / "foreign.csv", "x");
        ASSERT_EQ(::chmod((app / "exports" / "foreign.csv").c_str(), 0666), 0);
        ASSERT_EQ(::chown((app / "exports" / "foreign.csv").c_str(), 65534, 65534), 0);
        fs::create_directories(app / "exports" / "foreign-dir");
        write_file(app / "exports" / "foreign-dir" / "inner.csv", "x");
        ASSERT_EQ(::chmod((app / "exports" / "foreign-dir" / "inner.csv").c_str(), 0666), 0);
        ASSERT_EQ(::chown((app / "exports" / "foreign-dir").c_str(), 65534, 65534), 0);
    }

    auto narrowed = zirv::restrict_tree_to_owner(app, {"exports", "reports"});
    ASSERT_TRUE(narrowed.ok()) << narrowed.error();
    std::vector<fs::path> got = *narrowed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<fs::path>{app / "exports", app / "exports" / "mine.csv"}));
    EXPECT_EQ(mode_of(app / "exports"), 0755u);
    EXPECT_EQ(mode_of(app / "exports" / "mine.csv"), 0644u);
    EXPECT_EQ(mode_of(tmp / "elsewhere"), 0777u);
    EXPECT_EQ(mode_of(tmp / "elsewhere" / "theirs.txt"), 0666u);
    if (root) {
        EXPECT_EQ(mode_of(app / "exports" / "foreign.csv"), 0666u);
        EXPECT_EQ(mode_of(app / "exports" / "foreign-dir" / "inner.csv"), 0666u) << "another user's folder was entered";
        // Elsewhere in the tree the same entry still refuses.
        fs::rename(app / "exports" / "foreign.csv", app / "foreign.csv");
        auto refused = zirv::restrict_tree_to_owner(app, {"exports", "reports"});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), (app / "foreign.csv").string() + " は別のユーザー（uid 65534）のものです");
    }
}

// The temporary and download folders make the application folder, when it is missing, as
// privately as every other folder made for it.
TEST_F(CreatePrivateDirectories, TemporaryAndDownloadFoldersMakeThemPrivate) {
    TempFolder tmp;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = run ? run : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    for (auto make : {&zirv::user_temp_dir, &zirv::user_download_dir}) {
        const fs::path app = tmp / "home" / ".zirv";
        auto dir = make(app);
        ASSERT_TRUE(dir.ok()) << dir.error();
        EXPECT_EQ(mode_of(tmp / "home"), 0700u);
        EXPECT_EQ(mode_of(app), 0700u);
        EXPECT_EQ(mode_of(*dir), 0700u);
        fs::remove_all(tmp / "home");
    }
    if (run) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}
