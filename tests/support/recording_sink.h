// An EventSink for tests: keeps every event in order, thread-safe, with a wait for a count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/events.h"

namespace zirv::test {

struct RecordedEvent {
    std::string name;
    std::string payload;  // compact JSON text
    bool operator==(const RecordedEvent&) const = default;
};

class RecordingSink : public EventSink {
public:
    bool emit(std::string_view event, std::string payload_json) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload_json)});
        }
        cv_.notify_all();
        return accept_;
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<RecordedEvent> named(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Waits until at least n events named `name` (any name when empty) have arrived.
    bool wait_for(size_t n, std::string_view name = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            size_t c = 0;
            for (const auto& e : events_)
                if (name.empty() || e.name == name) ++c;
            return c >= n;
        });
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

    // Makes emit() report failure, as a shell whose windows are gone would.
    void set_accept(bool accept) { accept_ = accept; }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    bool accept_ = true;
};

}  // namespace zirv::test
