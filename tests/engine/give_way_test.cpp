#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/give_way.h"

extern char** environ;

namespace zirv {
namespace {

using namespace std::chrono_literals;

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A thread of this process that waits until told to end, and can start one more thread.
class Helper {
public:
    Helper() : t_([this](std::stop_token stop) { body(stop); }) {
        while (tid_.load() == 0) std::this_thread::sleep_for(1ms);
    }
    pid_t tid() const { return tid_; }
    // The id of a thread the helper starts now (it inherits the helper's scheduling class).
    pid_t start_child() {
        start_.store(true);
        while (child_tid_.load() == 0) std::this_thread::sleep_for(1ms);
        return child_tid_;
    }

private:
    void body(std::stop_token stop) {
        tid_ = this_thread_id();
        std::jthread child;
        while (!stop.stop_requested()) {
            if (start_.exchange(false))
                child = std::jthread([this](std::stop_token s) {
                    child_tid_ = this_thread_id();
                    while (!s.stop_requested()) std::this_thread::sleep_for(5ms);
                });
            std::this_thread::sleep_for(5ms);
        }
    }
    std::atomic<pid_t> tid_{0}, child_tid_{0};
    std::atomic<bool> start_{false};
    std::jthread t_;
};

TEST(GiveWayToEngine, OwnAndChildThreadsGiveWayForTheRunAndNoLonger) {
    Helper helper;
    pid_t child = -1;
    char sleep_arg[] = "sleep", secs[] = "30";
    char* argv[] = {sleep_arg, secs, nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

    const pid_t self = this_thread_id();
    pid_t started_meanwhile = -1;
    {
        const GiveWayToEngine give_way;
        EXPECT_GE(give_way.switched(), 2u);
        EXPECT_EQ(::sched_getscheduler(helper.tid()), SCHED_BATCH);
        EXPECT_EQ(::sched_getscheduler(child), SCHED_BATCH) << "the child process gives way too";
        EXPECT_EQ(::sched_getscheduler(self), SCHED_OTHER) << "the engine's starter stays ordinary";
        started_meanwhile = helper.start_child();
        EXPECT_EQ(::sched_getscheduler(started_meanwhile), SCHED_BATCH);
    }
    EXPECT_EQ(::sched_getscheduler(helper.tid()), SCHED_OTHER);
    EXPECT_EQ(::sched_getscheduler(child), SCHED_OTHER);
    EXPECT_EQ(::sched_getscheduler(started_meanwhile), SCHED_OTHER) << "a thread started during the run";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A caller that itself gives way (a dictation started while another one's engine ran) becomes
// ordinary, so the engine it starts does not inherit the batch class.
TEST(GiveWayToEngine, CallingThreadBecomesOrdinary) {
    sched_param p{};
    ASSERT_EQ(::sched_setscheduler(0, SCHED_BATCH, &p), 0);
    {
        const GiveWayToEngine give_way;
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
    }
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
}

}  // namespace
}  // namespace zirv
