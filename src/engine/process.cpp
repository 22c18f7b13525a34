#include "engine/process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace zirv {
namespace {

std::string system_message(int code) { return std::strerror(code); }

class Pipe {
public:
    Pipe() = default;
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Both ends close-on-exec from the start: a run started meanwhile on another thread never
    // inherits them.
    int open() { return ::pipe2(fds_, O_CLOEXEC) == 0 ? 0 : errno; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// Everything the child needs, made before the fork: between fork and exec the child runs only
// plain system calls (async-signal-safe), since another thread may have held the allocator's or
// any other lock at the moment of the fork.
struct ChildPlan {
    const char* path;
    char* const* argv;
    const char* cwd;
    int out_fd;     // becomes standard output
    int err_fd;     // becomes standard error
    int report_fd;  // close-on-exec: receives the errno of a start that failed
    pid_t parent;   // this process
    int nice;       // the child's nice value, or kKeepNice
};

constexpr int kKeepNice = INT_MIN;

[[noreturn]] void child_fail(const ChildPlan& plan, int code) {
    ssize_t n;
    do {
        n = ::write(plan.report_fd, &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// A descriptor moved to a number above 2 (close-on-exec), so that setting up 0 to 2 never
// overwrites a source that happens to sit there.
int above_standard(const ChildPlan& plan, int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) child_fail(plan, errno);
    return moved;
}

void onto(const ChildPlan& plan, int from, int to) {
    if (::dup2(from, to) < 0) child_fail(plan, errno);
}

// The child between fork and exec. The engine must end with the program, however the program
// ends (a quit, a crash, SIGKILL), or it stays behind (blocked, say, on a model that never
// arrives): the kernel sends it SIGKILL when its parent goes. That parent is the *thread* that
// forked, not the process, so the fork is made by the thread that then drains the pipes and waits
// for the engine: it lives exactly as long as the engine, and otherwise only ends with the whole
// program. A program that ended before the signal was set is seen in getppid (the child was handed
// to another process by then): the child ends at once.
[[noreturn]] void run_child(const ChildPlan& plan) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
    // Raising one's own nice value always works; the engine runs at it from its first instruction.
    if (plan.nice != kKeepNice) (void)::setpriority(PRIO_PROCESS, 0, plan.nice);

    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) child_fail(plan, errno);
    const int in = above_standard(plan, null_fd);
    const int out = above_standard(plan, plan.out_fd);
    const int err = above_standard(plan, plan.err_fd);
    onto(plan, in, 0);
    onto(plan, out, 1);
    onto(plan, err, 2);
    if (::chdir(plan.cwd) != 0) child_fail(plan, errno);
    // Only descriptors 0 to 2 reach the engine: descriptors others opened without close-on-exec
    // (and overlapping runs' pipes) must not. Marked rather than closed, so that the report pipe
    // stays usable until the exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11 only close: all but the report pipe.
        const auto report = static_cast<unsigned>(plan.report_fd);
        if (report > 3 && ::syscall(SYS_close_range, 3u, report - 1, 0u) != 0) child_fail(plan, errno);
        if (::syscall(SYS_close_range, report + 1, ~0u, 0u) != 0) child_fail(plan, errno);
    }

    // No blocked signals and default handling of every signal this program handles or commonly
    // ignores: set before anything is unblocked, so that no handler of the program ever runs in
    // the child.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;  // numbers the C library keeps
        const bool ignored = current.sa_handler == SIG_IGN;
        const bool handled = current.sa_handler != SIG_DFL && !ignored;
        if (handled || (ignored && (sig == SIGPIPE || sig == SIGINT || sig == SIGQUIT))) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            (void)::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(plan, errno);

    ::execve(plan.path, plan.argv, environ);
    child_fail(plan, errno);
}

// The nice value `increment` above the calling thread's (the nice value is per thread on Linux,
// and a child starts with its forking thread's), or kKeepNice.
int nicer_than_this_thread(int increment) {
    if (increment <= 0) return kKeepNice;
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return kKeepNice;
    return current + increment > 19 ? 19 : current + increment;
}

// The children started and not yet reaped, for the program's end. A child leaves the set only
// once it has ended and before it is reaped, so its pid is never reused while it is here and a
// signal sent under the lock reaches that child alone.
struct Children {
    std::mutex mutex;
    std::set<pid_t> running;
    bool ending = false;
};

Children& children() {
    static auto* c = new Children;  // never destroyed: runs may still end while the process exits
    return *c;
}

void track(pid_t pid) {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.running.insert(pid);
    if (c.ending) ::kill(pid, SIGTERM);
}

// Waits for the child to end without reaping it, lets go of it, then reaps it.
int reap(pid_t pid, int* status) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    {
        Children& c = children();
        std::lock_guard lock(c.mutex);
        c.running.erase(pid);
    }
    while (::waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Starts the child by fork and exec rather than posix_spawn, which has no way to set the
// parent-death signal in the child (a wrapper program would cost a second exec on every
// dictation). _Fork, the async-signal-safe fork, runs no fork handlers of the libraries in this
// process. Returns the child, or the errno of a start that failed (the exec's included, which the
// child reports through a close-on-exec pipe that reads empty once the exec succeeded).
int start_child(pid_t* pid, const ChildPlan& base) {
    Pipe report;
    if (int e = report.open()) return e;
    ChildPlan plan = base;
    plan.report_fd = report.write_end();

    // All signals blocked across the fork: none is handled in the child before it has reset the
    // handlers.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::_Fork();
    if (child == 0) run_child(plan);
    // Listed before anything else in the parent, so that an end of the program that begins from
    // here on reaches this child too, even while it has not yet reached the exec (its SIGTERM then
    // stays pending until the child unblocks signals with the default action in place).
    if (child > 0) track(child);
    const int fork_error = child < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return fork_error;

    report.close_write();
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report.read_end(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        *pid = child;
        return 0;
    }
    // The start failed in the child: it has ended (or ends now); it is collected here.
    int status = 0;
    (void)reap(child, &status);
    return n == static_cast<ssize_t>(sizeof code) && code != 0 ? code : EIO;
}

}  // namespace

void end_started_processes() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.ending = true;
    for (pid_t pid : c.running) ::kill(pid, SIGTERM);
}

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const std::filesystem::path& cwd, int nice_increment) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::absolute(program, ec);
    if (ec) return err(ec.message());

    Pipe out, errp;
    if (int e = out.open()) return err(system_message(e));
    if (int e = errp.open()) return err(system_message(e));

    std::string program_text = exe.string();
    std::string cwd_text = cwd.string();
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    // This thread forks and then stays until the child is collected below: the child's
    // parent-death signal is tied to it (run_child).
    const ChildPlan plan{program_text.c_str(), argv.data(), cwd_text.c_str(), out.write_end(), errp.write_end(),
                         -1, ::getpid(), nicer_than_this_thread(nice_increment)};
    pid_t pid = -1;
    if (int rc = start_child(&pid, plan)) return err(system_message(rc));
    out.close_write();
    errp.close_write();

    // Drain both pipes together: the engine may fill either one while the other is quiet.
    ProcessOutput result;
    int read_error = 0;
    pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {errp.read_end(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0 && read_error == 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0) {
                fds[i].fd = -1;  // end of this stream; poll ignores negative descriptors
                --open_count;
            } else if (errno != EINTR && errno != EAGAIN) {
                read_error = errno;
                break;
            }
        }
    }
    // Closing our ends on a read failure lets the child finish (its writes then fail) so that
    // the wait below cannot hang on a full pipe.
    out.close_read();
    errp.close_read();

    int status = 0;
    if (int e = reap(pid, &status)) return err(system_message(e));
    if (read_error) return err(system_message(read_error));
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    else
        result.exit_code = -1;
    return result;
}

}  // namespace zirv
