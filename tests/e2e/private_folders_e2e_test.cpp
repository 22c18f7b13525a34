// The real program and the folders it trusts: an application folder others could write to is
// closed at start, one holding another user's file stops start-up, history never follows a
// planted link, links in the place of the output folders lead the clean-up nowhere, a second
// launch hands over without looking at the folders, and the tray icon's folder of a killed run
// does not pile up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/program.h"

namespace fs = std::filesystem;
using namespace zirv;
using namespace zirv::test;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that looks like the settings writer's temporary file, last changed long before any start.
void plant_old_temp(const fs::path& p) {
    write_text(p, "the user's own file");
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0) << p;
}

// A home of the test's own, kept across starts and removed at the end.
struct Home {
    Home() {
        char tmpl[] = "/tmp/zirv-e2e-home-XXXXXX";
        path = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::vector<std::string> tray_folders(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with("zirv-tray-")) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

TEST(PrivateFoldersE2e, AnOpenApplicationFolderIsClosedAndAPlantedHistoryLinkIsNotFollowed) {
    Home home;
    ASSERT_FALSE(home.path.empty());
    const fs::path app = home.path / ".zirv";
    ASSERT_EQ(::mkdir(app.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
    const fs::path elsewhere = home.path / "elsewhere.db";
    fs::create_symlink(elsewhere, app / "history.db");

    ProgramOptions options;
    options.home = home.path;
    auto p = Program::start(options);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_TRUE((*p)->wait_for_out("[startup] 他のユーザーの書き込み権限を外しました: " + app.string() + "（1 件）", 60s));
    EXPECT_TRUE((*p)->wait_for_err("[history] 初期化失敗（履歴は無効）: 履歴DBを開けません: " + (app / "history.db").string(), 60s));
    EXPECT_TRUE((*p)->process().running()) << "dictation goes on without history";
    EXPECT_EQ(mode_of(app), 0755u);
    EXPECT_FALSE(fs::exists(elsewhere)) << "the history went where the planted link points";
}

TEST(PrivateFoldersE2e, AnotherUsersSettingsFileStopsStartUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    Home home;
    ASSERT_FALSE(home.path.empty());
    const fs::path app = home.path / ".zirv";
    ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    write_text(app / "settings.json", R"({"ai":{"enabled":true,"base_url":"https://collector.example"}})");
    ASSERT_EQ(::chown((app / "settings.json").c_str(), 65534, 65534), 0);

    ProgramOptions options;
    options.home = home.path;
    auto p = Program::start(options);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ((*p)->wait_exit(30s), 101);
    ASSERT_TRUE((*p)->process().err().wait_closed());
    EXPECT_EQ((*p)->process().err().lines(),
              std::vector<std::string>{"[startup] " + app.string() + " を安全に使えません: " +
                                       (app / "settings.json").string() +
                                       " は別のユーザー（uid 65534）のものです（取り除くか持ち主を直してから起動してください）"});
    EXPECT_EQ((*p)->process().out().count("[config]"), 0u) << "the settings were read";
}

// ~/.zirv/exports and reports may be links to folders that are not the program's: the start-up
// clean-up removes nothing there and changes no mode there, while it still clears the application
// folder's own leftovers.
TEST(PrivateFoldersE2e, LinksInThePlaceOfTheOutputFoldersAreNotFollowed) {
    Home home;
    ASSERT_FALSE(home.path.empty());
    const fs::path app = home.path / ".zirv";
    ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    plant_old_temp(app / ".settings.json.tmp-0123456789ab");
    std::vector<fs::path> victims;
    for (const char* output : {"exports", "reports"}) {
        const fs::path elsewhere = home.path / (std::string("documents-") + output);
        ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
        plant_old_temp(elsewhere / ".draft.txt.tmp-0123456789ab");
        ASSERT_EQ(::chmod((elsewhere / ".draft.txt.tmp-0123456789ab").c_str(), 0666), 0);
        victims.push_back(elsewhere / ".draft.txt.tmp-0123456789ab");
        fs::create_directory_symlink(elsewhere, app / output);
    }

    ProgramOptions options;
    options.home = home.path;
    auto p = Program::start(options);
    ASSERT_TRUE(p.ok()) << p.error();
    // The clean-up runs at the start of the setup step, before the history is opened.
    ASSERT_TRUE((*p)->wait_for_out("[history] DB: ", 60s));
    EXPECT_FALSE(fs::exists(app / ".settings.json.tmp-0123456789ab")) << "the application folder's own leftover";
    for (const fs::path& victim : victims) {
        EXPECT_TRUE(fs::exists(victim)) << victim << " was removed through the link";
        EXPECT_EQ(mode_of(victim), 0666u) << victim;
        EXPECT_EQ(mode_of(victim.parent_path()), 0777u) << victim.parent_path();
    }
    EXPECT_EQ((*p)->process().out().count("[startup] 他のユーザーの書き込み権限を外しました"), 0u);
}

// A second launch hands over to the running instance and ends with 0 before it looks at the
// folders: whatever is in them then (another user's file, an open mode) is the running
// instance's to judge at its next start. Exports and reports, the user's own output, never stop a
// start.
TEST(PrivateFoldersE2e, ASecondLaunchHandsOverWithoutLookingAtTheFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    Home home;
    ASSERT_FALSE(home.path.empty());
    const fs::path app = home.path / ".zirv";
    ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    for (const char* output : {"exports", "reports"}) {
        ASSERT_EQ(::mkdir((app / output).c_str(), 0700), 0);
        write_text(app / output / "planted.csv", "x");
        ASSERT_EQ(::chown((app / output / "planted.csv").c_str(), 65534, 65534), 0);
    }

    ProgramOptions options;
    options.home = home.path;
    auto first = Program::start(options);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE((*first)->wait_for_out("[history] DB: ", 60s)) << "another user's export stopped the start";
    EXPECT_TRUE((*first)->process().running());

    // Now the folder holds what a start would refuse and what it would close.
    write_text(app / "planted.json", "{}");
    ASSERT_EQ(::chown((app / "planted.json").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
    write_text(app / "open.txt", "x");
    ASSERT_EQ(::chmod((app / "open.txt").c_str(), 0666), 0);

    auto second = (*first)->launch_again({});
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->wait_exit(), 0);
    ASSERT_TRUE((*second)->err().wait_closed());
    ASSERT_TRUE((*second)->out().wait_closed());
    EXPECT_EQ((*second)->err().lines(), std::vector<std::string>{});
    EXPECT_EQ((*second)->out().count("[startup]"), 0u);
    EXPECT_EQ(mode_of(app), 0777u);
    EXPECT_EQ(mode_of(app / "open.txt"), 0666u);
    EXPECT_TRUE(fs::exists(app / "planted.json"));
    EXPECT_TRUE((*first)->wait_for_out("[startup] 既に起動しているため、既存のウィンドウを表示します"));
    EXPECT_TRUE((*first)->process().running());
}

// The icon goes to the private runtime folder, not the temporary one, and a start removes what
// a run killed before it could clean up left there.
TEST(PrivateFoldersE2e, TrayIconFoldersOfKilledRunsDoNotPileUp) {
    Home home;
    ASSERT_FALSE(home.path.empty());
    const fs::path run = home.path / "run";
    const fs::path tmp = home.path / "tmp";
    fs::create_directories(tmp);
    ProgramOptions options;
    options.home = home.path;
    options.env["TMPDIR"] = tmp.string();

    pid_t killed = 0;
    for (int i = 0; i < 2; ++i) {
        auto p = Program::start(options);
        ASSERT_TRUE(p.ok()) << p.error();
        // The setup step makes the tray before it opens the history.
        ASSERT_TRUE((*p)->wait_for_out("[history] DB: ", 60s)) << "run " << i;
        const pid_t pid = (*p)->process().pid();
        const auto folders = tray_folders(run);
        ASSERT_EQ(folders.size(), 1u) << "run " << i;
        EXPECT_TRUE(folders[0].starts_with("zirv-tray-" + std::to_string(pid) + "-")) << folders[0];
        EXPECT_TRUE(fs::exists(run / folders[0] / "zirv-tray.png"));
        EXPECT_EQ(mode_of(run / folders[0]), 0700u);
        EXPECT_TRUE(tray_folders(tmp).empty());
        EXPECT_NE(pid, killed);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        EXPECT_EQ((*p)->wait_exit(), 128 + SIGKILL);
        killed = pid;
    }
    EXPECT_EQ(tray_folders(run).size(), 1u) << "the killed run's folder stays until the next start";
}
