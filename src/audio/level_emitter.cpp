#include "audio/level_emitter.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace zirv {

std::string level_json(float level) {
    if (!std::isfinite(level)) return "null";
    if (level == 0.0f) return std::signbit(level) ? "-0.0" : "0.0";

    // Shortest round-trip digits and the decimal exponent, then laid out the way a JSON writer
    // prints floats: plain decimals for ordinary magnitudes, an exponent for very small or large.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, level, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    std::string out;
    size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (size_t i = pos; i < e; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    const int exp10 = std::atoi(sci.c_str() + e + 1);  // value = d.ddd * 10^exp10
    const int len = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // digits.ddd * 10^(kk - len)

    if (len <= kk && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(kk - len), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (len > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

bool emit_level_once(EventSink& sink, const RecorderState& state) {
    if (!state.recording.load()) return false;
    sink.emit("audio-level", level_json(state.level()));  // a failure to send is ignored
    return true;
}

namespace {

// Sleeps until a recording runs; false when `stop` was requested first.
bool sleep_until_recording(RecorderState& state, std::stop_token stop) {
    std::unique_lock lock(state.level_wake_mutex);
    state.level_thread_asleep.store(true);
    const bool recording = state.level_wake.wait(lock, stop, [&] { return state.recording.load(); });
    state.level_thread_asleep.store(false);
    return recording;
}

}  // namespace

void run_level_emitter(EventSink& sink, std::shared_ptr<RecorderState> state, std::stop_token stop) {
    while (!stop.stop_requested()) {
        // Between recordings nothing wakes the thread.
        if (!state->recording.load() && !sleep_until_recording(*state, stop)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLevelIntervalMs));
        if (stop.stop_requested()) break;
        emit_level_once(sink, *state);
    }
}

}  // namespace zirv
