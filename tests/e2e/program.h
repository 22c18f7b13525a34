// Runs the built program for integration tests under the test desktop (scripts/desktop-session):
// a private home, runtime folder and test-driver socket per start; its standard output and error
// collected line by line; scripts and commands run in its windows through the real page bridge;
// stopped (or waited for) at the end.
//
//   zirv::test::ProgramOptions options;
//   options.args = {"--autostart"};
//   auto p = zirv::test::Program::start(options);
//   ASSERT_TRUE(p.ok()) << p.error();
//   ASSERT_TRUE((*p)->wait_page("main"));
//   auto v = (*p)->invoke("app_version");          // "\"0.1.2\""
//   EXPECT_TRUE((*p)->wait_for_out("[startup] ..."));
//   EXPECT_EQ((*p)->wait_exit(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/test_hook_client.h"
#include "util/result.h"

namespace zirv::test {

using namespace std::chrono_literals;

// The zirv executable of this build.
std::filesystem::path program_path();

struct ProgramOptions {
    std::vector<std::string> args;              // after the program's path
    std::map<std::string, std::string> env;     // set on top of the prepared environment
    std::filesystem::path home;                 // empty: a fresh temporary folder, removed at the end
};

// Lines one stream of a child process wrote, collected by a thread of its own.
class LineCollector {
public:
    explicit LineCollector(int fd);
    ~LineCollector();
    std::vector<std::string> lines() const;
    // Waits until a line contains `text`; true when one did within `limit`.
    bool wait_for(std::string_view text, std::chrono::milliseconds limit = 15s) const;
    // Waits until the stream ends (the process and every process it started closed it); true
    // when it did within `limit`.
    bool wait_closed(std::chrono::milliseconds limit = 15s) const;
    size_t count(std::string_view text) const;  // lines that contain `text`

private:
    void read_loop(int fd);
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool closed_ = false;
    std::thread reader_;
};

// A started process with its output collected.
class Process {
public:
    static Result<std::unique_ptr<Process>> spawn(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env);
    ~Process();  // SIGKILL if still running

    pid_t pid() const { return pid_; }
    // The exit code (128 + signal for a signal), or none if it did not end within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s);
    bool running();
    // SIGTERM, then SIGKILL after `grace`; returns the exit code.
    int stop(std::chrono::milliseconds grace = 5s);

    const LineCollector& out() const { return *out_; }
    const LineCollector& err() const { return *err_; }

private:
    Process() = default;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::unique_ptr<LineCollector> out_, err_;
};

// The program started with a private environment.
class Program {
public:
    static Result<std::unique_ptr<Program>> start(ProgramOptions options = {});
    ~Program();  // stops the program and removes a temporary home

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path app_dir() const { return home_ / ".zirv"; }
    // The environment the program was started with (for a second launch).
    const std::map<std::string, std::string>& env() const { return env_; }
    Process& process() { return *process_; }
    // The test-driver socket's path (a program started in its place listens there too).
    const std::string& hook_socket() const { return hook_socket_; }

    // The test-driver connection; connects on first use (waits for the program's socket).
    Result<shell::TestHookClient*> driver();
    // Waits until the window's page has loaded and its bridge is there; true when it did.
    bool wait_page(std::string_view window = "main", std::chrono::milliseconds limit = 20s);
    // Runs `script` as an async function body in the window's page; the result as JSON text.
    Result<std::string> eval(std::string_view script, std::string_view window = "main");
    // Calls a command through the page bridge: the reply as JSON text, or the rejection's JSON.
    Result<std::string> invoke(std::string_view command, std::string_view args_json = "{}",
                               std::string_view window = "main");

    bool wait_for_out(std::string_view text, std::chrono::milliseconds limit = 15s) {
        return process_->out().wait_for(text, limit);
    }
    bool wait_for_err(std::string_view text, std::chrono::milliseconds limit = 15s) {
        return process_->err().wait_for(text, limit);
    }
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) { return process_->wait_exit(limit); }

    // The same, with the reply serialised by the page itself (JSON.stringify), so that the key
    // order the page received is kept.
    Result<std::string> invoke_in_page_order(std::string_view command, std::string_view args_json = "{}",
                                             std::string_view window = "main");

    // Puts the HUD window (titled `hud_title`) on the screen as a key press does: the HUD is there
    // only while it draws its pill. The recording's start is sent to the pages until the window
    // shows, since the HUD page listens only some time after it has loaded.
    bool show_hud(const std::string& hud_title, std::chrono::milliseconds limit = 20s);

    // Starts the same program again in the same environment with `args`, waits for it to end and
    // returns it (its exit code and output).
    Result<std::unique_ptr<Process>> launch_again(const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit = 20s);

private:
    Program() = default;
    std::filesystem::path home_;
    bool own_home_ = false;
    std::map<std::string, std::string> env_;
    std::string hook_socket_;
    std::unique_ptr<Process> process_;
    std::optional<shell::TestHookClient> driver_;
};

// ---- X11 facts about the program's top-level windows (found by title) ----

struct XWindowState {
    bool viewable = false;  // mapped and shown
    int x = 0, y = 0;       // top-left corner on the root window
};

// The state of the first top-level window with exactly this title, or none.
std::optional<XWindowState> x_window_state(const std::string& title);
// Waits until the window exists and its viewability is `viewable`; true when it happened.
bool wait_window_viewable(const std::string& title, bool viewable, std::chrono::milliseconds limit = 10s);

}  // namespace zirv::test
