/*
 * Walks /proc to list the threads of this process and of its direct children, and moves them
 * between the ordinary and the batch scheduling class. Constructor and destructor each take a
 * fresh listing, so only a count is kept between them. A thread that can't be switched keeps its
 * class and isn't counted.
 */
#include "engine/give_way.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zirv {
namespace {

namespace fs = std::filesystem;

void threads_of(const std::string& pid, std::vector<pid_t>& out) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + pid + "/task", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (const long tid = std::strtol(name.c_str(), nullptr, 10); tid > 0) out.push_back(static_cast<pid_t>(tid));
    }
}

// Sets the scheduling class of one thread (nice value kept); a thread that has ended is skipped.
bool set_policy(pid_t tid, int from, int to) {
    // Threads under any other policy, such as a real-time one, stay untouched; the -1 returned for
    // an ended thread matches no class either.
    if (::sched_getscheduler(tid) != from) return false;
    sched_param p{};
    return ::sched_setscheduler(tid, to, &p) == 0;
}

}  // namespace

std::vector<pid_t> own_and_child_threads() {
    std::vector<pid_t> own;
    threads_of("self", own);
    std::vector<pid_t> all = own;
    // Children hang off the thread that started them.
    for (pid_t tid : own) {
        std::ifstream children("/proc/self/task/" + std::to_string(tid) + "/children");
        for (std::string child; children >> child;) threads_of(child, all);
    }
    return all;
}

GiveWayToEngine::GiveWayToEngine() {
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)set_policy(self, SCHED_BATCH, SCHED_OTHER);
    // The listing includes the calling thread, so it is left out by its id.
    for (pid_t tid : own_and_child_threads())
        if (tid != self && set_policy(tid, SCHED_OTHER, SCHED_BATCH)) ++switched_;
}

GiveWayToEngine::~GiveWayToEngine() {
    for (pid_t tid : own_and_child_threads()) (void)set_policy(tid, SCHED_BATCH, SCHED_OTHER);
}

}  // namespace zirv
