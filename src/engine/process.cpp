#include "engine/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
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

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

// The nice value is per thread on Linux and a child inherits its creating thread's value, so the
// child is started from a short-lived thread that first makes itself nicer: the child runs at the
// lower priority from its first instruction, and the caller's own priority is left alone.
int spawn_nicer(pid_t* pid, const char* path, SpawnSetup& setup, char* const argv[], int nice_increment) {
    int rc = 0;
    auto start = [&] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0 && nice_increment > 0) {
            const int wanted = current + nice_increment > 19 ? 19 : current + nice_increment;
            ::setpriority(PRIO_PROCESS, tid, wanted);  // raising one's own nice value always works
        }
        rc = ::posix_spawn(pid, path, &setup.actions, &setup.attr, argv, environ);
    };
    try {
        std::thread starter(start);
        starter.join();
    } catch (const std::system_error& e) {  // no thread to start from: nothing was started
        return e.code().value() ? e.code().value() : EAGAIN;
    }
    return rc;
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

    SpawnSetup setup;
    int e = ::posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (!e) e = ::posix_spawn_file_actions_adddup2(&setup.actions, out.write_end(), 1);
    if (!e) e = ::posix_spawn_file_actions_adddup2(&setup.actions, errp.write_end(), 2);
    if (!e) e = ::posix_spawn_file_actions_addchdir_np(&setup.actions, cwd.c_str());
    // Descriptors that others opened without close-on-exec must not reach the engine either.
    if (!e) e = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The child starts with no blocked signals and default handling of the ones a parent commonly
    // ignores, whatever this thread has set.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    if (!e) e = ::posix_spawnattr_setsigmask(&setup.attr, &none);
    if (!e) e = ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    if (!e) e = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (e) return err(system_message(e));

    std::string program_text = exe.string();
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = spawn_nicer(&pid, program_text.c_str(), setup, argv.data(), nice_increment))
        return err(system_message(rc));
    track(pid);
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
