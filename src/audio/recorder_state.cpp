#include "audio/recorder_state.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zirv {

void push_samples(RecorderState& state, std::span<const float> interleaved, uint32_t channels) {
    const size_t c = channels == 0 ? 1 : channels;
    const size_t n = interleaved.size();
    if (c > n) return;  // not one whole frame: the level keeps its value
    const size_t frames = n / c;

    // One reading decides for the whole buffer, even if the flag changes meanwhile.
    const bool recording = state.recording.load();
    // While idle no lock is taken. A poisoned list ends capture into it for good; the level
    // still follows the microphone.
    auto guard = recording ? state.samples_mutex.lock() : decltype(state.samples_mutex.lock()){};
    const bool append = guard.has_value();
    if (append) {
        // Room for this buffer, growing geometrically: an exact reserve per buffer would copy the
        // whole recording every 10 ms.
        std::vector<float>& v = state.samples;
        if (v.capacity() < v.size() + frames) v.reserve(std::max(v.size() + frames, 2 * v.capacity()));
    }

    const float cf = static_cast<float>(c);
    float sum = 0.0f;
    const float* p = interleaved.data();
    for (size_t f = 0; f < frames; ++f) {
        float s = 0.0f;
        for (size_t ch = 0; ch < c; ++ch) s += p[f * c + ch];
        const float m = s / cf;
        if (append) state.samples.push_back(m);
        sum += m * m;
    }
    state.set_level(std::sqrt(sum / static_cast<float>(frames)));
    // A recording that was started without waking the level thread gets its levels from the
    // first buffer on.
    if (recording) wake_level_thread(state);
}

void wake_level_thread(RecorderState& state) {
    if (!state.level_thread_asleep.exchange(false)) return;
    // Taking the lock waits until the sleeper is inside its wait, so the notification is not lost.
    { std::lock_guard lock(state.level_wake_mutex); }
    state.level_wake.notify_all();
}

std::string recorder_device_name(const RecorderState& state) {
    auto guard = state.device_mutex.lock_or_die();
    return state.device;
}

}  // namespace zirv
