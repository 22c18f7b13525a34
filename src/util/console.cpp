/*
 * Builds text and newline in one buffer, then writes it unbuffered under a mutex shared by both
 * streams.
 */
#include "util/console.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <unistd.h>

namespace zirv {
namespace {

// Constructed on first use, so even output during static initialization finds it ready.
std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

void write_line(int fd, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    std::lock_guard lock(console_mutex());
    const char* p = buf.data();
    size_t left = buf.size();
    // A write may be partial: after 4 of 10 bytes, the remaining 6 follow under the same lock.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed console is not an error worth reporting anywhere
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace zirv
