// Starts the distribution's Chromium (an app window) or Firefox ESR (a plain window with its
// menu bar, in a fresh profile) on the test display, showing a page with one focused <textarea>,
// served from 127.0.0.1. The page posts the textarea's value back at every change, so a test
// reads what the browser really inserted.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http.h"
#include "support/x11_windows.h"

extern char** environ;

namespace zirv::test {

enum class Browser { chromium, firefox };

class BrowserWindow {
public:
    explicit BrowserWindow(Browser browser = Browser::chromium)
        : server_([this](const FakeRequest& r) { return serve(r); }) {
        char tmpl[] = "/tmp/zirv-browser-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        title_ = "zirv-browser-" + dir_.filename().string();
        std::vector<std::string> args = browser == Browser::firefox ? firefox_args() : chromium_args();
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text = {"HOME=" + dir_.string(), "MOZ_CRASHREPORTER_DISABLE=1"};
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("HOME=", 0) != 0) env_text.emplace_back(*e);
        std::vector<char*> env;
        for (std::string& v : env_text) env.push_back(v.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = (dir_ / "browser.log").string();
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A group of its own, so that every process of the browser ends with it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }

    ~BrowserWindow() {
        if (pid_ > 0) {
            if (browser_pid_ > 0) ::kill(browser_pid_, SIGCONT);
            ::kill(-pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            ::kill(-pid_, SIGKILL);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Waits until the window is shown, gives it the keyboard focus and waits until the page says
    // its textarea has it. Empty on success, else what failed.
    std::string make_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
        if (pid_ <= 0) return "the browser could not be started";
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Chromium's app window has the page's title, Firefox's adds its own name after it.
            window_ = command_output("xdotool search --onlyvisible --name '^" + title_ +
                                     "( |$)' 2>/dev/null | head -n 1");
            if (!window_.empty()) break;
            if (std::chrono::steady_clock::now() > end) return "no visible window titled " + title_ + ": " + log();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        browser_pid_ = std::atoi(command_output("xdotool getwindowpid " + window_ + " 2>/dev/null").c_str());
        if (browser_pid_ <= 0) return "the window names no process";
        for (;;) {
            (void)focus_window(window_);
            {
                std::unique_lock lock(m_);
                if (changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return focused_; })) break;
            }
            if (std::chrono::steady_clock::now() > end) return "the page's textarea did not get the focus";
        }
        return "";
    }

    // The process that owns the window and reads the selections (stopped and continued by tests).
    pid_t browser_pid() const { return browser_pid_; }

    // The textarea's value as the page last posted it.
    std::string value() {
        std::lock_guard lock(m_);
        return value_;
    }

    // Waits until the value is at least as long as `expected`, then a little longer to see that
    // nothing follows; gives the value in the end.
    std::string wait_for_value(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lock(m_);
        changed_.wait_for(lock, limit, [&] { return value_.size() >= expected.size(); });
        changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return value_.size() > expected.size(); });
        return value_;
    }

    std::string log() const {
        std::ifstream in(dir_ / "browser.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::vector<std::string> chromium_args() {
        return {"chromium",
                "--no-sandbox",
                "--user-data-dir=" + (dir_ / "profile").string(),
                "--no-first-run",
                "--no-default-browser-check",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--disable-gpu",
                "--disable-quic",
                "--password-store=basic",
                "--window-position=0,0",
                "--window-size=640,360",
                "--app=" + server_.url("/")};
    }

    // A fresh profile that opens just the page: no first-run or welcome pages, no default-browser
    // question, no updates, telemetry or background requests, no session restore.
    std::vector<std::string> firefox_args() {
        const std::filesystem::path profile = dir_ / "profile";
        std::filesystem::create_directories(profile);
        std::ofstream prefs(profile / "user.js");
        for (const char* pref : {
                 R"("browser.shell.checkDefaultBrowser", false)",
                 R"("browser.startup.homepage_override.mstone", "ignore")",
                 R"("startup.homepage_welcome_url", "")",
                 R"("startup.homepage_welcome_url.additional", "")",
                 R"("browser.aboutwelcome.enabled", false)",
                 R"("trailhead.firstrun.didSeeAboutWelcome", true)",
                 R"("datareporting.policy.dataSubmissionEnabled", false)",
                 R"("datareporting.healthreport.uploadEnabled", false)",
                 R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
                 R"("toolkit.telemetry.enabled", false)",
                 R"("app.update.auto", false)",
                 R"("app.update.checkInstallTime", false)",
                 R"("app.normandy.enabled", false)",
                 R"("extensions.update.enabled", false)",
                 R"("extensions.getAddons.cache.enabled", false)",
                 R"("browser.sessionstore.resume_from_crash", false)",
                 R"("toolkit.startup.max_resumed_crashes", -1)",
                 R"("network.captive-portal-service.enabled", false)",
                 R"("network.connectivity-service.enabled", false)",
                 R"("browser.safebrowsing.malware.enabled", false)",
                 R"("browser.safebrowsing.phishing.enabled", false)",
                 R"("browser.safebrowsing.downloads.enabled", false)",
                 R"("browser.safebrowsing.update.enabled", false)",
                 R"("browser.newtabpage.enabled", false)",
                 R"("browser.tabs.warnOnClose", false)",
                 R"("browser.region.update.enabled", false)",
                 R"("browser.search.update", false)",
                 R"("services.settings.server", "http://127.0.0.1:9/")",
                 R"("media.gmp-manager.url", "")",
             })
            prefs << "user_pref(" << pref << ");\n";
        return {"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                "--width", "640", "--height", "400", server_.url("/")};
    }

    FakeReply serve(const FakeRequest& r) {
        if (r.method == "POST" && r.target == "/state") {
            const nlohmann::json state = nlohmann::json::parse(r.body, nullptr, false);
            if (state.is_object()) {
                std::lock_guard lock(m_);
                // Posts may overtake each other: the newest counts.
                if (state.value("n", 0) > seq_) {
                    seq_ = state.value("n", 0);
                    value_ = state.value("value", "");
                    focused_ = state.value("focused", false);
                    changed_.notify_all();
                }
            }
            return reply(204, "");
        }
        return reply(200, page(), {{"Content-Type", "text/html; charset=utf-8"}});
    }

    std::string page() const {
        return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + title_ + R"(</title></head>
<body><textarea id="t" autofocus style="width:90%;height:200px"></textarea>
<script>
const t = document.getElementById("t");
let n = 0;
function post() {
  const focused = document.hasFocus() && document.activeElement === t;
  fetch("/state", {method: "POST", body: JSON.stringify({n: ++n, value: t.value, focused})});
}
t.addEventListener("input", post);
window.addEventListener("focus", () => { t.focus(); post(); });
setInterval(post, 250);
post();
</script></body></html>)";
    }


    std::filesystem::path dir_;
    std::string title_;
    std::string window_;
    pid_t pid_ = -1;
    pid_t browser_pid_ = -1;
    std::mutex m_;
    std::condition_variable changed_;
    int seq_ = 0;
    std::string value_;
    bool focused_ = false;
    FakeHttpServer server_;  // last: stops first, before what its handler uses goes away
};

}  // namespace zirv::test
