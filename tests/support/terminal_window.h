// Starts a real terminal emulator on the test display running `cat > FILE` (no line editing, so
// every byte pasted reaches the file at once), gives it the keyboard focus, and reads the file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/x11_windows.h"

extern char** environ;

namespace zirv::test {

class TerminalWindow {
public:
    // `argv_before_command` is the terminal's command line up to the option that runs a command
    // (e.g. {"xterm", "-u8", "-e"}); "{title}" in it is replaced by a title unique to this window.
    explicit TerminalWindow(std::vector<std::string> argv_before_command) {
        char tmpl[] = "/tmp/zirv-terminal-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        title_ = "zirv-terminal-" + dir_.filename().string();
        const std::string script = "stty -icanon; touch '" + (dir_ / "ready").string() + "'; exec cat > '" +
                                   (dir_ / "received").string() + "'";
        std::vector<std::string> args = std::move(argv_before_command);
        for (std::string& a : args)
            if (a == "{title}") a = title_;
        args.insert(args.end(), {"sh", "-c", script});
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text = {"LANG=C.UTF-8", "NO_AT_BRIDGE=1", "HOME=" + dir_.string()};
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("LANG=", 0) != 0 && v.rfind("LC_", 0) != 0 && v.rfind("HOME=", 0) != 0) env_text.push_back(v);
        }
        std::vector<char*> env;
        for (std::string& v : env_text) env.push_back(v.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = (dir_ / "terminal.log").string();
        posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }

    ~TerminalWindow() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Waits until the command runs in the terminal and its window is shown, then gives that
    // window the keyboard focus and waits until it has it. Empty on success, else what failed.
    std::string make_ready(std::chrono::seconds limit = std::chrono::seconds(20)) {
        if (pid_ <= 0) return "the terminal could not be started";
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(dir_ / "ready")) {
            if (std::chrono::steady_clock::now() > end) return "the command did not start: " + log();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (;;) {
            window_ = visible_window_titled(title_);
            if (!window_.empty()) break;
            if (std::chrono::steady_clock::now() > end) return "no visible window titled " + title_;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (;;) {
            if (focus_window(window_)) break;
            if (std::chrono::steady_clock::now() > end) return "the window did not get the focus";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    // What the command has received so far.
    std::string received() const {
        std::ifstream in(dir_ / "received", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Waits until what was received is `expected`, then a little longer to see that nothing
    // follows; gives what was received in the end.
    std::string wait_to_receive(const std::string& expected,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (received().size() < expected.size() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return received();
    }

    // The terminal emulator's process.
    pid_t pid() const { return pid_; }

    std::string log() const {
        std::ifstream in(dir_ / "terminal.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::filesystem::path dir_;
    std::string title_;
    std::string window_;
    pid_t pid_ = -1;
};

}  // namespace zirv::test
