// Loads the machine on purpose: processes that spin on the CPU until the object ends, each started
// and ended by its PID.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace zirv::test {

class CpuHogs {
public:
    // `per_core` spinning processes for every core this process may run on.
    explicit CpuHogs(unsigned per_core) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        const unsigned n = per_core * static_cast<unsigned>(std::max(1, cores));
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Only what is safe after fork in a threaded process: no allocation, no locks.
                volatile unsigned long spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~CpuHogs() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    CpuHogs(const CpuHogs&) = delete;
    CpuHogs& operator=(const CpuHogs&) = delete;

    size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace zirv::test
