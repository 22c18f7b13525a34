// Starts the paste-target window (paste_target.cpp) for a test, reads its log, ends it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zirv::test {

inline std::string paste_target_program() { return ZIRV_BINARY_DIR "/tests/support/zirv_paste_target"; }

class PasteTarget {
public:
    // `program_name`, when given, is the file name the program runs under (a copy of it in a
    // private folder), so that the foreground process has that name; `window_class`, when given,
    // is its window's WM_CLASS instead of that name.
    // `options` are those of the program (e.g. "second-connection", "fetch-again=600").
    explicit PasteTarget(const std::string& program_name = "", const std::string& window_class = "",
                         std::vector<std::string> options = {}) {
        options_ = std::move(options);
        window_class_ = window_class;
        char tmpl[] = "/tmp/zirv-paste-target-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::string exe = paste_target_program();
        if (!program_name.empty()) {
            const std::filesystem::path copy = dir_ / program_name;
            std::filesystem::copy_file(exe, copy);
            exe = copy.string();
        }
        log_ = (dir_ / "log").string();
        std::vector<char*> argv = {exe.data(), log_.data()};
        std::string default_class = "-";
        if (!window_class_.empty()) argv.push_back(window_class_.data());
        else if (!options_.empty()) argv.push_back(default_class.data());
        for (std::string& o : options_) argv.push_back(o.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~PasteTarget() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    pid_t pid() const { return pid_; }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // Waits until the log holds `line` (`count` times); false after `limit`.
    bool wait_for(const std::string& line, size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t n = 0;
            for (const auto& l : lines())
                if (l == line) ++n;
            if (n >= count) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Lines that start with `prefix`.
    std::vector<std::string> with_prefix(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

private:
    std::filesystem::path dir_;
    std::string log_;
    std::string window_class_;
    std::vector<std::string> options_;
    pid_t pid_ = -1;
};

}  // namespace zirv::test
