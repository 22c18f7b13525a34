// Named threads when the system refuses one: the system's own text comes back, and only the
// reporting variant writes a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "util/thread.h"

namespace zirv {
namespace {

// Runs `body` in a child process that may start no thread at all: it runs as a user of its own
// whose process limit is already reached. The child's standard error goes to a file; `body`
// writes its findings to `report`. Returns what the child reported, then what it wrote to
// standard error; none when the child could not be set up (no privilege to change the user).
std::optional<std::pair<std::string, std::string>> under_thread_limit(void (*body)(int report)) {
    char dir_template[] = "/tmp/zirv-thread-test-XXXXXX";
    if (!::mkdtemp(dir_template)) return std::nullopt;
    const std::string dir = dir_template;
    const std::string report_path = dir + "/report", err_path = dir + "/stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        int report = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int errors = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (report < 0 || errors < 0 || ::dup2(errors, 2) < 0) ::_exit(2);
        const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
        rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        body(report);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto read = [](const std::string& path) {
        std::string out;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    };
    std::optional<std::pair<std::string, std::string>> result;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) result = std::make_pair(read(report_path), read(err_path));
    ::unlink(report_path.c_str());
    ::unlink(err_path.c_str());
    ::rmdir(dir.c_str());
    return result;
}

void write_text(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

TEST(Threads, ARefusedThreadGivesTheSystemsTextAndWritesNothing) {
    auto r = under_thread_limit([](int report) {
        Status s = try_spawn_named("zirv-probe", [] {});
        write_text(report, s.ok() ? std::string("started") : s.error());
    });
    if (!r) GTEST_SKIP() << "cannot run a child as another user here";
    EXPECT_EQ(r->first, std::strerror(EAGAIN));
    EXPECT_EQ(r->second, "") << "the caller decides what to say";
}

TEST(Threads, TheReportingVariantWritesOneLineWithTheSystemsText) {
    auto r = under_thread_limit([](int report) {
        write_text(report, spawn_named("zirv-probe", [] {}) ? "started" : "refused");
    });
    if (!r) GTEST_SKIP() << "cannot run a child as another user here";
    EXPECT_EQ(r->first, "refused");
    EXPECT_EQ(r->second, std::string("[thread] zirv-probe を開始できません: ") + std::strerror(EAGAIN) + "\n");
}

}  // namespace
}  // namespace zirv
