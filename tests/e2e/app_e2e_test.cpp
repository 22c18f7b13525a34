// The real program under the test desktop: start-up, the login-start argument, the hand-over of a
// second launch, window and tray behaviour, and commands through the real page bridge.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "e2e/desktop_tools.h"
#include "e2e/program.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;
using namespace zirv;
using namespace zirv::test;

namespace {

constexpr char kMainTitle[] = "ZIRV";
constexpr char kHudTitle[] = "ZIRV HUD";
// The test desktop has no tray: a login start says how else the hidden window comes back
// (session_e2e_test has the line for a desktop with a tray).
constexpr char kAutostartLine[] =
    "[startup] 自動起動のためウィンドウは非表示（トレイがないため、表示するにはもう一度起動してください）";
constexpr char kAnyAutostartLine[] = "[startup] 自動起動のためウィンドウは非表示";
constexpr char kHandOverLine[] = "[startup] 既に起動しているため、既存のウィンドウを表示します";

ProgramOptions with_args(std::vector<std::string> args) {
    ProgramOptions o;
    o.args = std::move(args);
    return o;
}

// Starts the program and waits until its setup step has run and its page answers.
std::unique_ptr<Program> start_ready(ProgramOptions options = {}) {
    auto p = Program::start(std::move(options));
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p) return nullptr;
    // The web process can be slow to come up on a loaded machine.
    EXPECT_TRUE((*p)->wait_page("main", 60s));
    auto v = (*p)->invoke("app_version");
    EXPECT_TRUE(v.ok()) << v.error();
    return std::move(*p);
}

std::string error_text(const Result<std::string>& reply) {
    EXPECT_FALSE(reply.ok()) << *reply;
    if (reply.ok()) return {};
    auto v = nlohmann::json::parse(reply.error(), nullptr, false);
    return v.is_string() ? v.get<std::string>() : reply.error();
}

// The process's threads by OS name, with the lowest thread id of each name (ids grow with the
// order of creation).
std::map<std::string, long> thread_ids(pid_t pid) {
    std::map<std::string, long> ids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        std::getline(in, name);
        long tid = std::stol(e.path().filename().string());
        auto [it, fresh] = ids.emplace(name, tid);
        if (!fresh) it->second = std::min(it->second, tid);
    }
    return ids;
}

}  // namespace

TEST(AppStart, FreshStartShowsMainAndTheHudAndWritesNoSettings) {
    auto p = start_ready();
    ASSERT_TRUE(p);
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
    // The HUD exists from the start and is off the screen until it draws.
    EXPECT_TRUE(wait_window_viewable(kHudTitle, false));
    ASSERT_TRUE(p->show_hud(kHudTitle));
    // Bottom centre of the 1920 x 1080 test screen at scale 1.
    auto hud = x_window_state(kHudTitle);
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->x, 900);
    EXPECT_EQ(hud->y, 960);

    // The long-lived threads run under their own names, started in order.
    auto ids = thread_ids(p->process().pid());
    for (const char* name : {"zirv-audio", "zirv-audio-emit", "zirv-hotkey"}) EXPECT_TRUE(ids.count(name)) << name;
    if (ids.count("zirv-audio") && ids.count("zirv-audio-emit") && ids.count("zirv-hotkey")) {
        EXPECT_LT(ids["zirv-audio"], ids["zirv-audio-emit"]);
        EXPECT_LT(ids["zirv-audio-emit"], ids["zirv-hotkey"]);
    }

    EXPECT_TRUE(p->wait_for_out("[history] DB:"));
    EXPECT_EQ(p->process().out().count(kAnyAutostartLine), 0u);
    EXPECT_TRUE(fs::exists(p->app_dir() / "history.db"));
    EXPECT_FALSE(fs::exists(p->app_dir() / "settings.json"));
    EXPECT_TRUE(p->process().running());
}

TEST(AppStart, OnlyTheExactLoginStartArgumentHidesTheMainWindow) {
    struct Case {
        const char* arg;
        bool hidden;
    };
    for (const Case& c : {Case{"--autostart", true}, Case{"--Autostart", false}, Case{"--autostart=1", false}}) {
        SCOPED_TRACE(c.arg);
        auto p = start_ready(with_args({c.arg}));
        ASSERT_TRUE(p);
        EXPECT_TRUE(wait_window_viewable(kMainTitle, !c.hidden));
        EXPECT_TRUE(wait_window_viewable(kHudTitle, false)) << "the HUD is there, at rest, either way";
        EXPECT_EQ(p->process().out().count(kAutostartLine), c.hidden ? 1u : 0u);
        EXPECT_EQ(p->process().out().count(kAnyAutostartLine), c.hidden ? 1u : 0u);
    }
}

TEST(AppStart, ASecondLaunchHandsOverAndEndsWithZero) {
    auto first = start_ready(with_args({"--autostart"}));
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_window_viewable(kMainTitle, false));

    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--autostart"}}) {
        auto second = first->launch_again(args);
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_EQ((*second)->wait_exit(), 0);
        EXPECT_EQ((*second)->out().count(kHandOverLine), 0u) << "the running instance writes the line";
        EXPECT_EQ((*second)->out().count(kAnyAutostartLine), 0u) << "the second launch runs no setup step";
        EXPECT_FALSE(fs::exists(first->home() / "hook-again.sock")) << "the second launch started no application";
    }
    ASSERT_TRUE(first->wait_for_out(kHandOverLine));
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true)) << "the hand-over shows the main window";
    // One line per hand-over; "--autostart" in the second launch changes nothing.
    for (int i = 0; i < 50 && first->process().out().count(kHandOverLine) < 2; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first->process().out().count(kHandOverLine), 2u);
    EXPECT_TRUE(first->process().running());
    EXPECT_FALSE(fs::exists(first->app_dir() / "settings.json"));
}

TEST(AppWindows, ClosingEitherWindowHidesItAndTheProcessLivesOn) {
    // A desktop with a tray to come back from (without one, closing the main window ends the
    // program: session_e2e_test).
    auto tray = start_system_tray();
    ASSERT_TRUE(tray);
    auto p = start_ready();
    ASSERT_TRUE(p);
    ASSERT_TRUE(wait_window_viewable(kMainTitle, true));
    ASSERT_TRUE(p->show_hud(kHudTitle));
    auto driver = p->driver();
    ASSERT_TRUE(driver.ok());

    ASSERT_TRUE((*driver)->close_window("main").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, false));
    ASSERT_TRUE((*driver)->close_window("hud").ok());
    EXPECT_TRUE(wait_window_viewable(kHudTitle, false));
    EXPECT_TRUE(p->process().running());
    ASSERT_TRUE(p->wait_page("hud"));
    EXPECT_EQ(*p->invoke("app_version", "{}", "hud"), "\"0.1.2\"") << "a hidden window's page still works";

    // The tray's "show" brings the main window back.
    ASSERT_TRUE((*driver)->choose_tray_item("main-tray", "show").ok());
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
    EXPECT_TRUE(p->process().running());
}

TEST(AppWindows, TrayQuitEndsTheProcessWithZero) {
    auto p = start_ready();
    ASSERT_TRUE(p);
    auto driver = p->driver();
    ASSERT_TRUE(driver.ok());
    (void)(*driver)->choose_tray_item("main-tray", "quit");  // the answer may not come back
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_FALSE(fs::exists(p->app_dir() / "settings.json"));
}

// Whether the process ignores or catches `sig`, from the signal masks the system shows for it.
struct SignalHandling {
    bool ignored = false, caught = false;
};
SignalHandling signal_handling(pid_t pid, int sig) {
    SignalHandling h;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        const bool ign = line.rfind("SigIgn:", 0) == 0, cgt = line.rfind("SigCgt:", 0) == 0;
        if (!ign && !cgt) continue;
        const bool set = (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
        (ign ? h.ignored : h.caught) = set;
    }
    return h;
}

// A logout, `kill`, Ctrl+C in the terminal or the terminal closing ends the program as the tray's
// quit does, with exit code 0; a signal it was started with ignored (nohup) stays ignored.
TEST(AppWindows, TerminationSignalsEndTheProcessAsTheTrayQuitDoes) {
    struct Case {
        int sig;
        const char* name;
        bool ignored_at_start;
    };
    for (const Case& c : {Case{SIGTERM, "SIGTERM", false}, Case{SIGINT, "SIGINT", false},
                          Case{SIGHUP, "SIGHUP", false}, Case{SIGHUP, "SIGHUP under nohup", true}}) {
        SCOPED_TRACE(c.name);
        // The program inherits this process's handling of the signal, as from its session or shell.
        struct sigaction wanted {}, before {};
        wanted.sa_handler = c.ignored_at_start ? SIG_IGN : SIG_DFL;
        ASSERT_EQ(::sigaction(c.sig, &wanted, &before), 0);
        auto p = start_ready();
        ASSERT_EQ(::sigaction(c.sig, &before, nullptr), 0);
        ASSERT_TRUE(p);
        const SignalHandling h = signal_handling(p->process().pid(), c.sig);
        if (c.ignored_at_start) {
            EXPECT_TRUE(h.ignored && !h.caught) << "the program took over a signal it was started to ignore";
            auto driver = p->driver();
            ASSERT_TRUE(driver.ok());
            (void)(*driver)->choose_tray_item("main-tray", "quit");  // the answer may not come back
        } else {
            EXPECT_TRUE(h.caught);
            ASSERT_EQ(::kill(p->process().pid(), c.sig), 0);
        }
        EXPECT_EQ(p->wait_exit(), 0);
        EXPECT_FALSE(fs::exists(p->app_dir() / "settings.json"));
    }
}

TEST(AppBridge, SettingsVersionAndUnknownCommands) {
    auto p = start_ready();
    ASSERT_TRUE(p);
    auto settings = p->invoke_in_page_order("get_settings");
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(*settings, settings_json(default_settings()));

    auto bad = p->invoke("update_settings", R"({"settings":{"hotkey":5}})");
    EXPECT_EQ(error_text(bad),
              "invalid args `settings` for command `update_settings`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(*p->invoke_in_page_order("get_settings"), *settings) << "nothing changed";
    EXPECT_FALSE(fs::exists(p->app_dir() / "settings.json"));

    EXPECT_EQ(*p->invoke("app_version", R"({"anything":[1]})"), "\"0.1.2\"");
    for (const char* name : {"history_List", "history_list ", "nope"})
        EXPECT_EQ(error_text(p->invoke(name)), std::string("Command ") + name + " not found");
}

TEST(AppBridge, ASlowTaskCommandDoesNotDelayAnInlineOne) {
    // The sign-in service holds its answer until the test lets it go.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false, release = false;
    FakeHttpServer server([&](const FakeRequest&) {
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        cv.wait_for(lock, 30s, [&] { return release; });
        return reply(401, R"({"error":"保留の後で拒否"})", {{"Content-Type", "application/json"}});
    });
    std::string origin = server.url("");
    ProgramOptions options;
    options.env["ZIRV_API_BASE"] = origin;
    auto p = start_ready(options);
    ASSERT_TRUE(p);

    auto started = p->eval(
        "window.__slow = window.__ZIRV__.invoke('account_login', {email: 'a@example.com', password: 'pw'})"
        ".then(v => ({ok: true, v}), e => ({ok: false, e})); return 1;");
    ASSERT_TRUE(started.ok()) << started.error();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived; })) << "the sign-in request never came";
    }
    // The task is blocked on the service; inline commands are answered meanwhile.
    EXPECT_EQ(*p->invoke("app_version"), "\"0.1.2\"");
    EXPECT_TRUE(p->invoke("get_account").ok());
    {
        std::lock_guard lock(m);
        EXPECT_FALSE(release);
        release = true;
    }
    cv.notify_all();
    auto outcome = p->eval("return await window.__slow;");
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    auto v = nlohmann::json::parse(*outcome);
    EXPECT_EQ(v["ok"], false);
    EXPECT_EQ(v["e"], "保留の後で拒否");
}

// The system's thread limit, met by one named thread at a time (test builds refuse the threads
// named in ZIRV_TEST_REFUSE_THREADS with the system's text for that limit).
constexpr char kThreadLimitText[] = "Resource temporarily unavailable";

TEST(AppStart, AWorkerThreadThatCannotStartStopsStartUpWithItsTextAndTheSystemsError) {
    const std::map<std::string, std::string> cases{
        {"zirv-audio", "failed to spawn audio thread"},
        {"zirv-audio-emit", "failed to spawn audio-emit thread"},
        {"zirv-hotkey", "failed to spawn hotkey thread"},
    };
    for (const auto& [thread, text] : cases) {
        SCOPED_TRACE(thread);
        ProgramOptions options;
        options.env["ZIRV_TEST_REFUSE_THREADS"] = thread;
        auto p = Program::start(options);
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ((*p)->wait_exit(30s), 101);
        ASSERT_TRUE((*p)->process().err().wait_closed());
        const auto lines = (*p)->process().err().lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), text + ": " + kThreadLimitText), 1);
        EXPECT_EQ((*p)->process().err().count("[thread]"), 0u) << "no second line of its own";
    }
}

TEST(AppStart, AReadinessCheckThatCannotStartIsLeftOutWithoutAWord) {
    // Started, the check writes its one line; refused, nothing says so. Lines are counted once the
    // program has ended and both its streams are closed, so that one written late counts too.
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "started");
        ProgramOptions options;
        if (refused) options.env["ZIRV_TEST_REFUSE_THREADS"] = "zirv-whisper-check";
        auto p = start_ready(options);
        ASSERT_TRUE(p);
        auto threads = thread_ids(p->process().pid());
        EXPECT_TRUE(threads.count("zirv-hotkey")) << "start-up went on to the hotkey thread";
        EXPECT_TRUE(threads.count("zirv-audio-emit"));
        const auto readiness_lines = [&] {
            return p->process().out().count("[whisper]") + p->process().err().count("[whisper]");
        };
        if (!refused) {
            ASSERT_TRUE(wait_until([&] { return readiness_lines() > 0; }, 20s));
        }

        auto driver = p->driver();
        ASSERT_TRUE(driver.ok()) << driver.error();
        (void)(*driver)->choose_tray_item("main-tray", "quit");  // the answer may not come back
        EXPECT_EQ(p->wait_exit(), 0);
        ASSERT_TRUE(p->process().out().wait_closed());
        ASSERT_TRUE(p->process().err().wait_closed());
        EXPECT_EQ(p->process().err().count("zirv-whisper-check"), 0u);
        EXPECT_EQ(p->process().err().count("[thread]"), 0u);
        EXPECT_EQ(readiness_lines(), refused ? 0u : 1u);
    }
}

TEST(AppStart, AnUpdaterEndpointWithoutHttpsStopsStartUp) {
    ProgramOptions options;
    options.env["ZIRV_TEST_UPDATE_ENDPOINT"] =
        "http://updates.example.com/api/update/{{target}}/{{arch}}/{{current_version}}";
    auto p = Program::start(options);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ((*p)->wait_exit(30s), 101);
    ASSERT_TRUE((*p)->process().err().wait_closed());
    EXPECT_EQ((*p)->process().err().lines(),
              std::vector<std::string>{"The configured updater endpoint must use a secure protocol like `https`."});
    EXPECT_FALSE(fs::exists((*p)->app_dir() / "history.db")) << "stopped before the setup step";
}

TEST(AppBridge, ATaskThatGetsNoThreadIsAnsweredAndTheProgramGoesOn) {
    ProgramOptions options;
    options.env["ZIRV_TEST_REFUSE_THREADS"] = "zirv-task";
    auto p = start_ready(options);
    ASSERT_TRUE(p);
    const std::string refused = std::string("処理を開始できません: ") + kThreadLimitText;
    EXPECT_EQ(error_text(p->invoke("ai_test")), refused);
    EXPECT_EQ(error_text(p->invoke("download_model", R"({"model":"base"})")), refused);
    EXPECT_EQ(error_text(p->invoke("plugin:updater|check")), refused);
    EXPECT_TRUE(p->process().running());
    EXPECT_EQ(*p->invoke("app_version"), "\"0.1.2\"");
    EXPECT_TRUE(p->invoke("get_settings").ok());
}

TEST(AppWindows, RestartStartsANewProcessThatTakesOverAndTheOldOneEndsWithZero) {
    auto p = start_ready(with_args({"--autostart"}));
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->wait_for_out("[history] DB:"));
    (void)p->invoke("plugin:process|restart");  // the answer may not come back
    EXPECT_EQ(p->wait_exit(), 0);

    // The new process writes to the same output and claims the single instance once the old one is
    // gone: it runs its own setup step and serves the test socket. It starts as a normal start does,
    // without the login argument: the user restarted from the window, which shows again.
    auto count_reaches = [&](const char* text, size_t n) {
        for (int i = 0; i < 200 && p->process().out().count(text) < n; ++i) std::this_thread::sleep_for(100ms);
        return p->process().out().count(text) >= n;
    };
    EXPECT_TRUE(count_reaches("[history] DB:", 2));
    auto client = shell::TestHookClient::connect(p->hook_socket(), 20s);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_TRUE(wait_window_viewable(kMainTitle, true));
    EXPECT_EQ(p->process().out().count(kAnyAutostartLine), 1u) << "only the first start was one at login";
    EXPECT_EQ(p->process().out().count(kHandOverLine), 0u) << "it never took the old process for a running instance";
    (void)client->choose_tray_item("main-tray", "quit");
    EXPECT_TRUE(p->process().out().wait_closed(20s)) << "the new process ended";
}
