// The program on real desktop sessions: with and without a system tray, on a screen whose primary
// monitor does not start at the origin, under a window manager that guards the focus, and with
// what earlier runs left in the home folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "e2e/desktop_tools.h"
#include "e2e/program.h"

namespace fs = std::filesystem;
using namespace zirv;
using namespace zirv::test;

namespace {

constexpr char kMainTitle[] = "ZIRV";
constexpr char kHudTitle[] = "ZIRV HUD";
constexpr char kNoTrayLine[] =
    "[startup] トレイ（StatusNotifier ホストも XEmbed トレイも）が見つからないため、メインウィンドウを閉じると終了します";
constexpr char kHandOverLine[] = "[startup] 既に起動しているため、既存のウィンドウを表示します";
constexpr char kAutostartLine[] = "[startup] 自動起動のためウィンドウは非表示（トレイに常駐）";
constexpr char kAutostartNoTrayLine[] =
    "[startup] 自動起動のためウィンドウは非表示（トレイがないため、表示するにはもう一度起動してください）";
// The home tab's note on what closing the window does.
constexpr char kTrayNote[] = "このウィンドウを閉じてもトレイに常駐します。終了はトレイメニューから。";
constexpr char kNoTrayNote[] = "トレイが見つからないため、このウィンドウを閉じると終了します。";

std::unique_ptr<Program> start_ready(ProgramOptions options = {}) {
    auto p = Program::start(std::move(options));
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p) return nullptr;
    // The web process can be slow to come up on a loaded machine.
    EXPECT_TRUE((*p)->wait_page("main", 60s));
    EXPECT_TRUE((*p)->wait_for_out("[history] DB:"));
    return std::move(*p);
}

// A marker round trip through the program's event loop and the main window's page, sent after
// whatever the test did before: a program that decided to end in the meantime, however late in
// that work, does not answer it.
::testing::AssertionResult still_serving(Program& p) {
    auto marker = p.eval("return 'still here';");
    if (!marker) return ::testing::AssertionFailure() << "no answer to the marker: " << marker.error();
    if (*marker != "\"still here\"") return ::testing::AssertionFailure() << "the marker came back as " << *marker;
    if (!p.process().running()) return ::testing::AssertionFailure() << "the process ended";
    return ::testing::AssertionSuccess();
}

// Waits until the home tab's note reads `note` (a fresh home opens on the setup tab).
::testing::AssertionResult home_note_reads(Program& p, const std::string& note) {
    std::string last;
    if (wait_until([&] {
            auto r = p.eval(R"JS(
                document.querySelector('.tabs button[data-tab=home]')?.click();
                await new Promise(r => setTimeout(r, 0));
                return document.querySelector('.home p.small')?.textContent ?? null;)JS");
            last = r ? *r : r.error();
            return r && *r == nlohmann::json(note).dump();
        }, 30s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the home note reads " << last;
}

// Once the program has ended: no GLib complaint on its standard error (the toolkit's and the web
// process's included), every line being in once the stream has closed.
void expect_no_glib_complaint(Program& p) {
    ASSERT_FALSE(p.process().running());
    ASSERT_TRUE(p.process().err().wait_closed());
    for (const auto& line : p.process().err().lines())
        EXPECT_TRUE(line.find("CRITICAL **") == std::string::npos && line.find("WARNING **") == std::string::npos)
            << line;
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

void write_old_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
    ASSERT_EQ(::utimes(p.c_str(), old), 0) << p;
}

}  // namespace

// ---- a way out without a tray ----

TEST(NoTray, ClosingTheMainWindowEndsTheProgramWithZeroAndSaysSoAtStart) {
    XDisplay x;
    ASSERT_TRUE(x);
    ASSERT_FALSE(x.selection_owned("_NET_SYSTEM_TRAY_S0")) << "the test desktop starts without a tray";
    auto p = start_ready();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->process().out().count(kNoTrayLine), 1u);
    ASSERT_TRUE(wait_window_viewable(kMainTitle, true));
    EXPECT_TRUE(home_note_reads(*p, kNoTrayNote));

    // The HUD is no way back: closing it (while it draws) still only hides it.
    auto driver = p->driver();
    ASSERT_TRUE(driver.ok());
    ASSERT_TRUE(p->show_hud(kHudTitle));
    ASSERT_TRUE((*driver)->close_window("hud").ok());
    EXPECT_TRUE(wait_window_viewable(kHudTitle, false));
    EXPECT_TRUE(still_serving(*p));

    (void)(*driver)->close_window("main");  // the answer may not come back
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST(NoTray, WithASystemTrayClosingOnlyHidesAndTheTrayBringsTheWindowBack) {
    auto tray = start_system_tray();
    ASSERT_TRUE(tray) << "trayer did not take the system tray selection";
    auto p = start_ready();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->process().out().count(kNoTrayLine), 0u);
    EXPECT_TRUE(home_note_reads(*p, kTrayNote));
    auto driver = p->driver();
    ASSERT_TRUE(driver.ok());
    // The icon sits in the tray and reports its click.
    ASSERT_TRUE(wait_until([&] { return (*driver)->click_tray_icon("main-tray").ok(); }));

    ASSERT_TRUE((*driver)->close_window("main").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, false));
    EXPECT_TRUE(still_serving(*p));
    ASSERT_TRUE((*driver)->click_tray_icon("main-tray").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
    EXPECT_TRUE(p->process().running());

    // Docking the icon into the tray made the toolkit complain once.
    p->process().stop();
    expect_no_glib_complaint(*p);
}

TEST(NoTray, WithAStatusNotifierHostClosingOnlyHides) {
    std::string why;
    auto host = StatusNotifierHost::start(&why);
    ASSERT_TRUE(host) << "no status-notifier host registered: " << why;
    XDisplay x;
    ASSERT_FALSE(x.selection_owned("_NET_SYSTEM_TRAY_S0")) << "no classic tray in this case";
    auto p = start_ready();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->process().out().count(kNoTrayLine), 0u);
    EXPECT_TRUE(home_note_reads(*p, kTrayNote));
    auto driver = p->driver();
    ASSERT_TRUE(driver.ok());
    ASSERT_TRUE((*driver)->close_window("main").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, false));
    EXPECT_TRUE(still_serving(*p));
    // The host offers the menu: its "show" brings the window back.
    ASSERT_TRUE((*driver)->choose_tray_item("main-tray", "show").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
}

// A status-notifier host that comes and goes is followed, and the program answers from what the
// watcher said last: a watcher that has stopped answering holds nothing up and changes no answer.
TEST(NoTray, AStatusNotifierHostIsFollowedFromWhatTheWatcherSaidLast) {
    auto p = start_ready();
    ASSERT_TRUE(p);
    const auto present = [&] {
        auto r = p->invoke("tray_host_present");
        return r ? *r : "(" + r.error() + ")";
    };
    EXPECT_EQ(present(), "false");

    std::string why;
    auto host = StatusNotifierHost::start(&why);
    ASSERT_TRUE(host) << "no status-notifier host registered: " << why;
    EXPECT_TRUE(wait_until([&] { return present() == "true"; })) << "the host that came is seen";

    ASSERT_EQ(::kill(host->watcher_pid(), SIGSTOP), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(present(), "true") << "while the watcher does not answer";
    ASSERT_EQ(::kill(host->watcher_pid(), SIGCONT), 0);
    EXPECT_TRUE(still_serving(*p));

    host->stop_host();
    EXPECT_TRUE(wait_until([&] { return present() == "false"; })) << "the host that went is seen";
}

TEST(NoTray, ATrayThatAppearsLaterIsUsedAsUsual) {
    auto p = start_ready();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->process().out().count(kNoTrayLine), 1u);
    EXPECT_TRUE(home_note_reads(*p, kNoTrayNote));

    auto tray = start_system_tray();
    ASSERT_TRUE(tray);
    auto driver = p->driver();
    ASSERT_TRUE(driver.ok());
    ASSERT_TRUE((*driver)->close_window("main").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, false));
    EXPECT_TRUE(still_serving(*p)) << "with the tray there, closing only hides";
    // The icon has moved into the tray that came.
    ASSERT_TRUE(wait_until([&] { return (*driver)->click_tray_icon("main-tray").ok(); }));
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
    EXPECT_TRUE(home_note_reads(*p, kTrayNote)) << "the window that came back asked again";

    // The tray goes again: closing ends the program once more.
    tray.reset();
    XDisplay x;
    ASSERT_TRUE(wait_until([&] { return !x.selection_owned("_NET_SYSTEM_TRAY_S0"); }));
    (void)(*driver)->close_window("main");
    EXPECT_EQ(p->wait_exit(), 0);
    expect_no_glib_complaint(*p);
}

TEST(NoTray, ALoginStartSaysHowTheHiddenWindowComesBack) {
    for (bool with_tray : {false, true}) {
        SCOPED_TRACE(with_tray ? "with a tray" : "without a tray");
        std::unique_ptr<DesktopProgram> tray;
        if (with_tray) {
            tray = start_system_tray();
            ASSERT_TRUE(tray);
        }
        ProgramOptions options;
        options.args = {"--autostart"};
        auto p = start_ready(options);
        ASSERT_TRUE(p);
        ASSERT_TRUE(wait_window_viewable(kMainTitle, false));
        const auto lines = p->process().out().lines();
        const auto at = [&](const char* text) {
            return static_cast<size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
        };
        EXPECT_EQ(p->process().out().count("[startup] 自動起動"), 1u);
        if (with_tray) {
            EXPECT_LT(at(kAutostartLine), lines.size());
            EXPECT_EQ(p->process().out().count(kNoTrayLine), 0u);
        } else {
            EXPECT_LT(at(kAutostartNoTrayLine), lines.size());
            EXPECT_LT(at(kNoTrayLine), at(kAutostartNoTrayLine));
        }

        // The way back the line names: a later launch shows the window, whose note is still true.
        auto again = p->launch_again({});
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ((*again)->wait_exit(), 0);
        EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
        EXPECT_TRUE(home_note_reads(*p, with_tray ? kTrayNote : kNoTrayNote));
    }
}

// ---- the HUD on the primary monitor ----

TEST(HudMonitor, BottomCentreOfThePrimaryMonitorThatDoesNotStartAtTheOrigin) {
    // The 1920 x 1080 screen as two monitors side by side, the right one primary.
    ASSERT_TRUE(run_xrandr({"--setmonitor", "left", "960/254x1080/286+0+0", "none"}));
    ASSERT_TRUE(run_xrandr({"--setmonitor", "right", "960/254x1080/286+960+0", "screen"}));
    ASSERT_TRUE(run_xrandr({"--output", "screen", "--primary"}));
    struct Restore {
        ~Restore() {
            run_xrandr({"--delmonitor", "left"});
            run_xrandr({"--delmonitor", "right"});
        }
    } restore;

    auto p = start_ready();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->show_hud(kHudTitle));
    auto hud = x_window_state(kHudTitle);
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->x, 960 + (960 - 120) / 2);
    EXPECT_EQ(hud->y, 1080 - 30 - 90);
}

TEST(HudMonitor, AboveAPanelThatTakesTheBottomOfTheScreen) {
    // The panel first: the window manager then finds it, with the room it reserves, at its start.
    auto panel = start_system_tray();  // docked at the bottom edge, reserving its height
    ASSERT_TRUE(panel);
    auto wm = WindowManager::start();
    ASSERT_TRUE(wm) << "openbox did not start";
    XDisplay x;
    std::vector<long> area;
    ASSERT_TRUE(wait_until([&] {
        area = x.work_area();
        return area.size() == 4 && area[3] < 1080;
    })) << "the window manager reserved no room for the panel: "
        << (area.size() == 4 ? std::to_string(area[2]) + "x" + std::to_string(area[3]) : "no work area");

    auto p = start_ready();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->show_hud(kHudTitle));
    auto hud = x_window_state(kHudTitle);
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->x, area[0] + (area[2] - 120) / 2);
    EXPECT_EQ(hud->y, area[1] + area[3] - 30 - 90) << "work area " << area[1] << "+" << area[3];
}

// ---- private files and what crashes leave behind ----

TEST(HomeFolder, AFreshStartMakesPrivateFilesAndRemovesOnlyTheWritersOldLeftovers) {
    char tmpl[] = "/tmp/zirv-e2e-home-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path home = tmpl;
    struct Cleanup {
        fs::path p;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } cleanup{home};
    const fs::path autostart = home / ".config" / "autostart";
    fs::create_directories(autostart);

    {
        // A fresh home: the application folder and history are the user's only.
        ProgramOptions o;
        o.home = home;
        auto p = start_ready(o);
        ASSERT_TRUE(p);
        const fs::path app = home / ".zirv";
        EXPECT_EQ(mode_of(app), 0700u);
        for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
            ASSERT_TRUE(fs::exists(app / name)) << name;
            EXPECT_EQ(mode_of(app / name), 0600u) << name;
        }
        auto csv = p->invoke("history_export_csv", R"({"query":"","stamp":"20261217-101010"})");
        ASSERT_TRUE(csv.ok()) << csv.error();
        EXPECT_EQ(mode_of(app / "exports"), 0700u);
        EXPECT_EQ(mode_of(app / "exports" / "zirv-history-20261217-101010.csv"), 0600u);
    }

    // What killed saves left behind, and what is not theirs.
    const fs::path app = home / ".zirv";
    const std::vector<fs::path> leftovers = {
        app / ".settings.json.tmp-0123456789ab", app / ".account.json.tmp-abcdefabcdef",
        app / "exports" / ".zirv-history-1.csv.tmp-000000000000",
        app / "reports" / ".report-1.json.tmp-111111111111", autostart / ".ZIRV.desktop.tmp-222222222222"};
    const std::vector<fs::path> kept = {
        app / "settings.json.tmp-0123456789ab", app / ".settings.json.tmp-0123", app / "models" / ".x.tmp-333333333333",
        autostart / ".other.desktop.tmp-444444444444", autostart / "other.desktop"};
    for (const auto& f : leftovers) write_old_file(f, "{\"api_key\":\"enc:v1:00\"}");
    for (const auto& f : kept) write_old_file(f, "x");

    ProgramOptions o;
    o.home = home;
    auto p = start_ready(o);
    ASSERT_TRUE(p);
    for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(mode_of(app), 0700u);
}

TEST(HomeFolder, AnExistingFolderOpenedByTheUserKeepsItsMode) {
    char tmpl[] = "/tmp/zirv-e2e-home-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path home = tmpl;
    ASSERT_EQ(::mkdir((home / ".zirv").c_str(), 0755), 0);
    {
        ProgramOptions o;
        o.home = home;
        auto p = start_ready(o);
        ASSERT_TRUE(p);
        EXPECT_EQ(mode_of(home / ".zirv"), 0755u);
        EXPECT_EQ(mode_of(home / ".zirv" / "history.db"), 0600u) << "a new database is private all the same";
    }
    std::error_code ec;
    fs::remove_all(home, ec);
}

// ---- a second launch brings the window to the front ----

TEST(SecondLaunch, TheMainWindowBecomesTheActiveWindowUnderAWindowManager) {
    auto tray = start_system_tray();
    ASSERT_TRUE(tray);
    auto wm = WindowManager::start();
    ASSERT_TRUE(wm) << "openbox did not start";
    XDisplay x;
    ASSERT_TRUE(x);

    ProgramOptions options;
    options.args = {"--autostart"};
    auto first = start_ready(options);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_window_viewable(kMainTitle, false));

    struct Case {
        const char* name;
        std::string startup_id;  // "TIME" is replaced by the server's time at the launch
    } cases[] = {
        {"from a terminal (no startup id)", ""},
        {"from a launcher whose id carries no time", "zirv-test-launch-1"},
        {"from a launcher whose id carries the launch time", "zirv-test-launch-2_TIME"},
    };
    size_t handed_over = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another window has the focus, as the user left it.
        auto other = DesktopProgram::start({"xmessage", "-name", "other", "-title", "other window", "the user was here"});
        ASSERT_TRUE(other);
        std::optional<::Window> other_window;
        ASSERT_TRUE(wait_until([&] { return (other_window = x.titled("other window")).has_value(); }));
        ASSERT_TRUE(wait_until([&] {
            auto active = x.active_window();
            return active && x.titled("other window") && *active == *other_window;
        })) << "the other window did not become active";

        auto env = first->env();
        env["ZIRV_TEST_HOOK_SOCKET"] = (first->home() / "hook-again.sock").string();
        if (!c.startup_id.empty()) {
            std::string id = c.startup_id;
            if (id.ends_with("_TIME")) id += std::to_string(x.server_time());
            env["DESKTOP_STARTUP_ID"] = id;
        }
        auto second = Process::spawn({program_path().string()}, env);
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ((*second)->wait_exit(), 0);
        ASSERT_TRUE(wait_until([&] { return first->process().out().count(kHandOverLine) > handed_over; }));
        ++handed_over;

        auto main = x.titled(kMainTitle);
        ASSERT_TRUE(main);
        EXPECT_TRUE(wait_until([&] {
            auto active = x.active_window();
            return active && *active == *main;
        }, 5s)) << "the main window was not made the active window";

        // Hidden again (into the tray) for the next case.
        auto driver = first->driver();
        ASSERT_TRUE(driver.ok());
        ASSERT_TRUE((*driver)->close_window("main").ok());
        ASSERT_TRUE(wait_window_viewable(kMainTitle, false));
        other.reset();
    }
    EXPECT_TRUE(first->process().running());
}
