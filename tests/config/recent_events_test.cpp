/*
 * Checks the bounded log of recent lines, first through local RecentEvents objects and then
 * through the process-wide log behind record_recent_event and recent_events_snapshot. Lines go in
 * through append and come back as a copied list, oldest first. poison() makes a thread throw while
 * it holds the log's mutex, after which appends are dropped and snapshots are empty. Poisoning
 * lasts and the process-wide log is shared by the whole process, so its checks run in child
 * processes that report through their exit code.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/recent_events.h"
#include "support/console_capture.h"
#include "util/thread.h"

namespace zirv {
namespace {

// Both ends are included, so numbered(2, 61) holds 60 lines; a `from` above `to` gives an empty
// list.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i <= to; ++i) v.push_back("line " + std::to_string(i));
    return v;
}

TEST(RecentEvents, KeepsTheNewest60OldestFirst) {
    RecentEvents log;
    EXPECT_TRUE(log.snapshot().empty());
    for (int i = 1; i <= 60; ++i) log.append("line " + std::to_string(i));
    EXPECT_EQ(log.snapshot(), numbered(1, 60)) << "60 lines: nothing removed";
    log.append("line 61");
    EXPECT_EQ(log.snapshot(), numbered(2, 61)) << "the 61st removes exactly the oldest";
    // Of 200 lines the last 60 stay, so the oldest one left is 200 - 60 + 1 = 141.
    for (int i = 62; i <= 200; ++i) log.append("line " + std::to_string(i));
    EXPECT_EQ(log.snapshot(), numbered(141, 200));
}

TEST(RecentEvents, LinesAreStoredUnchanged) {
    RecentEvents log;
    log.append("");
    log.append("  ai: 整形に失敗 x \n");
    auto snap = log.snapshot();
    EXPECT_EQ(snap, (std::vector<std::string>{"", "  ai: 整形に失敗 x \n"}));
    // A snapshot is a copy: later appends do not change it.
    log.append("later");
    EXPECT_EQ(snap.size(), 2u);
}

TEST(RecentEvents, ConcurrentAppendsAllArriveInEachThreadsOrder) {
    constexpr int kThreads = 8;
    for (int per_thread : {7, 200}) {  // 56 lines: all kept; 1600 lines: the newest 60
        RecentEvents log;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t, per_thread] {
                for (int i = 0; i < per_thread; ++i) log.append(std::to_string(t) + ":" + std::to_string(i));
            });
        // Joining before the snapshot means that each append has finished, which the exact size
        // check below needs.
        for (auto& th : threads) th.join();
        auto snap = log.snapshot();
        ASSERT_EQ(snap.size(), std::min<size_t>(60, kThreads * per_thread));
        // Threads may interleave in any way, so only the order within one thread is checked. The
        // map holds the last index seen for each thread; the count() test keeps a thread's first
        // line, which may have index 0, from being compared with a freshly made 0.
        std::map<int, int> last;
        for (const auto& line : snap) {
            int t = std::stoi(line.substr(0, line.find(':')));
            int i = std::stoi(line.substr(line.find(':') + 1));
            if (last.count(t)) {
                EXPECT_GT(i, last[t]) << "order within thread " << t;
            }
            last[t] = i;
        }
        // With 1600 lines a thread may have none among the newest 60, so this holds only for the
        // small run.
        if (per_thread == 7) {
            // Nothing was pushed out: every thread's last line is there.
            EXPECT_EQ(last.size(), size_t{kThreads});
            for (auto [t, i] : last) EXPECT_EQ(i, per_thread - 1) << "thread " << t;
        }
    }
}

// A thread that fails while holding the log's mutex poisons it for good.
void poison(RecentEvents& log) {
    std::promise<void> gone;
    struct Exit {
        std::promise<void>* p;
        ~Exit() { p->set_value(); }
    };
    test::ConsoleCapture quiet(2);
    ASSERT_TRUE(spawn_named("zirv-test-fail", [&] {
        // Thread-local objects are destroyed when the thread ends, after the exception has unwound
        // `guard`. The wait below therefore returns only once the mutex has been released and
        // poisoned. Waiting also keeps `gone` alive for the thread, which holds a pointer to it.
        thread_local Exit e{&gone};
        auto guard = log.mutex.lock_or_die();
        throw std::runtime_error("failed while logging");
    }));
    gone.get_future().wait();
}

TEST(RecentEvents, PoisonedLogDropsLinesAndReadsEmpty) {
    RecentEvents log;
    log.append("before");
    poison(log);
    log.append("after");  // dropped, and no failure for the caller
    EXPECT_TRUE(log.snapshot().empty());
    // Reads the field directly, because an empty snapshot cannot tell a dropped line from one that
    // was stored but is not shown.
    EXPECT_TRUE(log.lines.size() == 1 && log.lines.front() == "before") << "nothing appended after poisoning";
}

class ProcessLogDeathTest : public ::testing::Test {
protected:
    // Must be set before EXPECT_EXIT runs. A merely forked child would inherit lines that the
    // parent had already logged, and the empty-at-start check could fail.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The process-wide log is checked in fresh processes (the threadsafe style re-runs this binary).
int process_log_starts_empty_and_keeps_both_kinds_of_lines() {
    // Has to come before the first record call, since the log is never cleared here.
    bool empty_at_start = recent_events_snapshot().empty();
    record_recent_event("hotkey: Escで録音を破棄");
    std::string owned = "ai: 整形に失敗 " + std::string("timeout");
    record_recent_event(std::move(owned));
    std::vector<std::string> expected{"hotkey: Escで録音を破棄", "ai: 整形に失敗 timeout"};
    return empty_at_start && recent_events_snapshot() == expected ? 0 : 1;
}

int poisoned_process_log_drops_every_later_line() {
    record_recent_event("one");
    poison(recent_events());
    record_recent_event("two");
    return recent_events_snapshot().empty() ? 0 : 1;
}

TEST_F(ProcessLogDeathTest, StartsEmptyAndKeepsBothKindsOfLines) {
    // The helper's result becomes the child's exit status: 0 when its checks held, 1 otherwise.
    EXPECT_EXIT(std::exit(process_log_starts_empty_and_keeps_both_kinds_of_lines()),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessLogDeathTest, PoisonedProcessLogDropsEveryLaterLine) {
    EXPECT_EXIT(std::exit(poisoned_process_log_drops_every_later_line()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zirv
