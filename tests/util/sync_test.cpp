#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>

#include "support/console_capture.h"
#include "util/sync.h"
#include "util/thread.h"

namespace zirv {
namespace {

// Signals when the thread that created it ends (thread_local destructors run after the body and
// after spawn_named has reported a failure).
struct ThreadExit {
    std::promise<void>* p;
    ~ThreadExit() { p->set_value(); }
};
void signal_at_exit(std::promise<void>& p) {
    thread_local ThreadExit exit{&p};
    (void)exit;
}

// Makes a spawned thread fail (throw) while it holds `m`, and waits until it is gone.
void fail_while_holding(PoisonMutex& m) {
    std::promise<void> finished;
    auto fut = finished.get_future();
    ASSERT_TRUE(spawn_named("zirv-test-fail", [&] {
        signal_at_exit(finished);
        auto guard = m.lock_or_die();
        throw std::runtime_error("boom");
    }));
    fut.wait();
}

TEST(PoisonMutex, ExceptionThroughGuardPoisonsLock) {
    test::ConsoleCapture err(2);
    PoisonMutex m;
    EXPECT_FALSE(m.poisoned());
    fail_while_holding(m);
    EXPECT_TRUE(m.poisoned());
    EXPECT_FALSE(m.lock().has_value());
    EXPECT_FALSE(m.lock().has_value()) << "stays poisoned";
    // The failing thread reported itself with its name and the failure.
    EXPECT_NE(err.text().find("zirv-test-fail が異常終了しました: boom"), std::string::npos);
}

TEST(PoisonMutex, NormalUseAndCaughtExceptionsDoNotPoison) {
    PoisonMutex m;
    { auto g = m.lock_or_die(); }
    // An exception thrown and caught inside the locked scope never passes the guard.
    {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        try {
            throw std::runtime_error("handled");
        } catch (const std::exception&) {
        }
    }
    // A guard taken while an exception is already in flight (in a destructor during unwinding)
    // is not poisoned by that older exception.
    struct LocksInDestructor {
        PoisonMutex& m;
        ~LocksInDestructor() { auto g = m.lock_or_die(); }
    };
    try {
        LocksInDestructor l{m};
        throw std::runtime_error("outer");
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(m.poisoned());
    // The lock is really released: another thread can take it. That thread lets go of the lock
    // before it reports, and owns its promise, so nothing of it outlives this test's locals.
    auto took = std::make_shared<std::promise<bool>>();
    std::future<bool> taken = took->get_future();
    ASSERT_TRUE(spawn_named("zirv-test-take", [&m, took] {
        const bool ok = m.lock().has_value();
        took->set_value(ok);
    }));
    EXPECT_TRUE(taken.get());
}

TEST(PoisonMutexDeathTest, LockOrDieEndsProcessOnPoisonedLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PoisonMutex m;
            fail_while_holding(m);
            (void)m.lock_or_die("settings");
        },
        "\\[fatal\\].*\\(settings\\)");
}

TEST(SpawnNamed, SetsOsNameCutTo15BytesAndKeepsLogicalName) {
    struct Seen {
        std::string os, logical;
    };
    auto run = [](std::string name) {
        std::promise<Seen> p;
        EXPECT_TRUE(spawn_named(name, [&] {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            p.set_value({buf, std::string(current_thread_name())});
        }));
        return p.get_future().get();
    };
    Seen a = run("zirv-whisper-check");  // 18 bytes
    EXPECT_EQ(a.os, "zirv-whisper-ch");
    EXPECT_EQ(a.logical, "zirv-whisper-check");
    Seen b = run("zirv-audio");
    EXPECT_EQ(b.os, "zirv-audio");
    // A cut never splits a character: 14 ASCII bytes and a 3-byte character keep 14 bytes.
    Seen c = run("zirv-abcdefghi録音");
    EXPECT_EQ(c.os, "zirv-abcdefghi");
    EXPECT_EQ(current_thread_name(), "main");
}

TEST(SpawnNamed, FailureEndsOnlyThatThread) {
    test::ConsoleCapture err(2);
    std::promise<void> first_done;
    ASSERT_TRUE(spawn_named("zirv-pipeline", [&] {
        signal_at_exit(first_done);
        throw 42;  // not even a std::exception
    }));
    first_done.get_future().wait();
    std::promise<int> second;
    ASSERT_TRUE(spawn_named("zirv-discard", [&] { second.set_value(7); }));
    EXPECT_EQ(second.get_future().get(), 7);
    EXPECT_NE(err.text().find("[thread] zirv-pipeline が異常終了しました"), std::string::npos);
}

}  // namespace
}  // namespace zirv
