// Special files (a FIFO, a folder) standing where the program keeps one of its files, and a call
// that must answer in spite of them. The failure mode is a wait for good, so a call runs on a thread
// of its own and is given a deadline far above its usual time; one that misses it is let go (every
// FIFO named is opened from the other side and closed again, so that a wait in open, read or write
// ends) and reported as no answer.
//
//   test::plant(file, test::Special::fifo);
//   auto loaded = test::answer_within([&] { return load_settings(); }, {file});
//   ASSERT_TRUE(loaded) << "load_settings waited on a FIFO";
//
// A huge file (test::plant_huge) in the place of a small one is given the same deadline: read
// whole, it would take far longer.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zirv::test {

enum class Special { fifo, folder };

inline const char* special_name(Special s) { return s == Special::fifo ? "FIFO" : "folder"; }

// Puts a FIFO or an empty folder at `path` (its parent folders made first).
inline void plant(const std::filesystem::path& path, Special kind) {
    std::filesystem::create_directories(path.parent_path());
    if (kind == Special::folder) {
        std::filesystem::create_directory(path);
        return;
    }
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string());
}

// Puts a sparse file of 2 GiB at `path` (its parent folders made first): far larger than any of
// the program's small files, made at once and taking no disk space. Read whole, it takes seconds
// and its size in memory.
inline constexpr off_t kHugeFileSize = off_t{2} << 30;
inline void plant_huge(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + path.string());
    const bool sized = ::ftruncate(fd, kHugeFileSize) == 0;
    ::close(fd);
    if (!sized) throw std::runtime_error("ftruncate " + path.string());
}

// The most this process has had resident at once, in bytes. Below half of kHugeFileSize after a
// call given a huge file: the call did not read it whole.
inline long long peak_resident_bytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// What a call is given before it counts as waiting for good: far above the usual time of any call
// made this way (milliseconds), so that a loaded machine never fails it.
inline constexpr std::chrono::seconds kAnswerDeadline{20};

// Runs `call` on a thread of its own; its result, or none when it did not answer within `limit`.
// The FIFOs in `release` are opened and closed from the other side until the call has ended, so a
// call that waits on one of them ends too (a writer then meets a closed pipe: SIGPIPE is ignored).
template <class F>
auto answer_within(F call, std::vector<std::filesystem::path> release = {},
                   std::chrono::milliseconds limit = kAnswerDeadline) -> std::optional<std::invoke_result_t<F&>> {
    ::signal(SIGPIPE, SIG_IGN);
    auto pending = std::async(std::launch::async, std::move(call));
    if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
    // Reading and writing at once never waits for a FIFO's other side (Linux).
    while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        for (const auto& p : release) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
            int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // Drain what a writer put in, so that it is not held by a full pipe.
                char buf[65536];
                while (::read(fd, buf, sizeof buf) > 0) {
                }
                ::close(fd);
            }
        }
    }
    (void)pending.get();
    return std::nullopt;
}

}  // namespace zirv::test
