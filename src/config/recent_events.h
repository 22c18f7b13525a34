// The process's recent-events log: the last 60 short event lines, oldest first, kept in memory
// for the diagnostics record and bug reports.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "util/sync.h"

namespace zirv {

struct RecentEvents {
    static constexpr size_t kCapacity = 60;
    PoisonMutex mutex;
    std::deque<std::string> lines;  // oldest first

    // Appends one line (dropping the oldest beyond kCapacity). On a poisoned mutex the line is
    // dropped. Never fails to the caller.
    void append(std::string line);
    // Copy of the lines, oldest first; empty when the mutex is poisoned.
    std::vector<std::string> snapshot();
};

// The process-wide log, created empty on first use.
RecentEvents& recent_events();

// Appends a line to the process-wide log. Lines are stored unchanged.
void record_recent_event(std::string line);
void record_recent_event(const char* line);

// Copy of the process-wide log, oldest first.
std::vector<std::string> recent_events_snapshot();

}  // namespace zirv
