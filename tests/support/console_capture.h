// Captures what the code under test writes to standard output or standard error (file descriptor
// level, so console lines written with write(2) are caught too).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace zirv::test {

class ConsoleCapture {
public:
    explicit ConsoleCapture(int fd) : fd_(fd) {
        char path[] = "/tmp/zirv-console-XXXXXX";
        tmp_ = ::mkstemp(path);
        ::unlink(path);
        saved_ = ::dup(fd_);
        ::dup2(tmp_, fd_);
    }
    ~ConsoleCapture() { stop(); ::close(tmp_); }

    // Everything written so far (restores the descriptor first).
    std::string text() {
        stop();
        std::string out;
        ::lseek(tmp_, 0, SEEK_SET);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(tmp_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    // Everything written so far, while capturing goes on.
    std::string peek() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t at = 0;
        while ((n = ::pread(tmp_, buf, sizeof buf, at)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return out;
    }

private:
    void stop() {
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    int fd_;
    int tmp_ = -1;
    int saved_ = -1;
};

// Number of non-overlapping occurrences of `needle` in `hay`.
inline size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

}  // namespace zirv::test
