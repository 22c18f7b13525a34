// Named threads when the system refuses one: the system's own text comes back, and only the
// reporting variant writes a line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "util/thread.h"

namespace zirv {
namespace {

// The child's own exit codes for a set-up it could not make; any other end is the code under
// test's doing.
constexpr int kNoFiles = 120;      // the report or error file could not be opened
constexpr int kNoOtherUser = 121;  // no privilege to become another user with a process limit
// And one for an exception out of `body`, which must not reach the test framework's copy in the
// child (it would go on to run the remaining tests there).
constexpr int kThrew = 122;

// What became of a child: what it reported and what it wrote to standard error; `skip` says why
// it could not be set up here, `failure` how it ended when it did not end normally.
struct ChildRun {
    std::string report, errors;
    std::string skip, failure;
};

// Runs `body` in a child process that may start no thread at all: it runs as a user of its own
// whose process limit is already reached. The child's standard error goes to a file; `body`
// writes its findings to `report`.
ChildRun under_thread_limit(void (*body)(int report)) {
    ChildRun run;
    char dir_template[] = "/tmp/zirv-thread-test-XXXXXX";
    if (!::mkdtemp(dir_template)) {
        run.failure = std::string("mkdtemp: ") + std::strerror(errno);
        return run;
    }
    const std::string dir = dir_template;
    const std::string report_path = dir + "/report", err_path = dir + "/stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        int report = ::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        int errors = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (report < 0 || errors < 0 || ::dup2(errors, 2) < 0) ::_exit(kNoFiles);
        const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
        rlimit none{1, 1};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(kNoOtherUser);
        try {
            body(report);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "exception: %s\n", e.what());
            ::_exit(kThrew);
        } catch (...) {
            std::fprintf(stderr, "exception of an unknown type\n");
            ::_exit(kThrew);
        }
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0) {
        run.failure = std::string("fork: ") + std::strerror(errno);
    } else if (::waitpid(pid, &status, 0) != pid) {
        run.failure = std::string("waitpid: ") + std::strerror(errno);
    } else if (WIFSIGNALED(status)) {
        run.failure = std::string("the child was killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                      ::strsignal(WTERMSIG(status)) + ")";
    } else if (!WIFEXITED(status)) {
        run.failure = "the child ended with status " + std::to_string(status);
    } else if (WEXITSTATUS(status) == kNoOtherUser) {
        run.skip = "cannot run a child as another user here";
    } else if (WEXITSTATUS(status) == kThrew) {
        run.failure = "an exception escaped the code under test";
    } else if (WEXITSTATUS(status) == kNoFiles) {
        run.failure = "the child could not open its report files in " + dir;
    } else if (WEXITSTATUS(status) != 0) {
        run.failure = "the child exited with " + std::to_string(WEXITSTATUS(status));
    }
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
    run.report = read(report_path);
    run.errors = read(err_path);
    ::unlink(report_path.c_str());
    ::unlink(err_path.c_str());
    ::rmdir(dir.c_str());
    return run;
}

// Skips the test where the child could not be set up and fails it where the child did not end
// normally; what it wrote to standard error is shown either way.
#define ASSERT_CHILD_RAN(run)                                                            \
    do {                                                                                 \
        if (!(run).skip.empty()) GTEST_SKIP() << (run).skip;                             \
        ASSERT_EQ((run).failure, "") << "standard error of the child: " << (run).errors; \
    } while (0)

void write_text(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

TEST(Threads, ARefusedThreadGivesTheSystemsTextAndWritesNothing) {
    auto r = under_thread_limit([](int report) {
        Status s = try_spawn_named("zirv-probe", [] {});
        write_text(report, s.ok() ? std::string("started") : s.error());
    });
    ASSERT_CHILD_RAN(r);
    EXPECT_EQ(r.report, std::strerror(EAGAIN));
    EXPECT_EQ(r.errors, "") << "the caller decides what to say";
}

TEST(Threads, TheReportingVariantWritesOneLineWithTheSystemsText) {
    auto r = under_thread_limit([](int report) {
        write_text(report, spawn_named("zirv-probe", [] {}) ? "started" : "refused");
    });
    ASSERT_CHILD_RAN(r);
    EXPECT_EQ(r.report, "refused");
    EXPECT_EQ(r.errors, std::string("[thread] zirv-probe を開始できません: ") + std::strerror(EAGAIN) + "\n");
}

}  // namespace
}  // namespace zirv
