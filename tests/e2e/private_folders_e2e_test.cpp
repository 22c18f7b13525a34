// The real program and the folders it trusts: an application folder others could write to is
// closed at start, one holding another user's file stops start-up, history never follows a
// planted link, and the tray icon's folder of a killed run does not pile up.
#include <gtest/gtest.h>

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
