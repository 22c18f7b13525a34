#include "config/recent_events.h"

#include <utility>

namespace zirv {

void RecentEvents::append(std::string line) {
    auto guard = mutex.lock();
    if (!guard) return;  // a thread failed while holding the log: the line is dropped
    if (lines.size() >= kCapacity) lines.pop_front();
    lines.push_back(std::move(line));
}

std::vector<std::string> RecentEvents::snapshot() {
    auto guard = mutex.lock();
    if (!guard) return {};
    return {lines.begin(), lines.end()};
}

RecentEvents& recent_events() {
    // Never destroyed: threads may still record lines while the process ends.
    static RecentEvents* log = new RecentEvents;
    return *log;
}

void record_recent_event(std::string line) { recent_events().append(std::move(line)); }

void record_recent_event(const char* line) { recent_events().append(std::string(line)); }

std::vector<std::string> recent_events_snapshot() { return recent_events().snapshot(); }

}  // namespace zirv
