// A mutex that remembers a failure while it was held ("poisoned").
//
// A thread fails by throwing. If an exception unwinds through a live Guard, the mutex becomes
// poisoned for the rest of the process. What happens to later lockers is the caller's choice:
//   - lock_or_die(): the usual case. A poisoned lock is a fatal error: one line on standard
//     error, then the process ends (std::abort).
//   - lock(): for the few places that define their own fallback (the recent-events log drops the
//     line, the history answers "履歴DBロック失敗", the cue treats sound feedback as off). It
//     returns an empty optional on a poisoned lock, having released the mutex again.
// Guards are movable; guard.unique_lock() serves std::condition_variable waits.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

namespace zirv {

class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        std::unique_lock<std::mutex>& unique_lock() { return lock_; }

    private:
        friend class PoisonMutex;
        Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock);
        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_entry_;
    };

    PoisonMutex() = default;
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Locks; a poisoned lock ends the process. `what` names the lock in the fatal line.
    Guard lock_or_die(std::string_view what = {});
    // Locks; empty (and not held) when the lock is poisoned.
    std::optional<Guard> lock();

    bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace zirv
