#include "util/sync.h"

#include <cstdlib>
#include <string>

#include "util/console.h"
#include "util/thread.h"

namespace zirv {

PoisonMutex::Guard::Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

PoisonMutex::Guard::~Guard() {
    // More exceptions in flight than when the guard was taken: this scope is being left by a
    // failure, so whatever the lock protects may be half-changed.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_)
        owner_->poisoned_.store(true, std::memory_order_release);
}

PoisonMutex::Guard PoisonMutex::lock_or_die(std::string_view what) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned()) {
        lock.unlock();
        std::string line = "[fatal] ロックが壊れています";
        if (!what.empty()) line += std::string(" (") + std::string(what) + ")";
        line += " thread=" + std::string(current_thread_name());
        err_line(line);
        std::abort();
    }
    return Guard(*this, std::move(lock));
}

std::optional<PoisonMutex::Guard> PoisonMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned()) return std::nullopt;  // the unique_lock releases the mutex
    return Guard(*this, std::move(lock));
}

}  // namespace zirv
