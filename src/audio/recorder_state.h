// The shared microphone state: the always-open capture stream appends mono samples here while a
// recording runs and measures the loudness of every buffer; the hotkey and the dictation worker
// flip the recording flag and take the samples.
#pragma once

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "util/sync.h"

namespace zirv {

inline constexpr const char* kDeviceNotYetKnown = "（未取得）";

struct RecorderState {
    // Mono samples of the current recording, in capture order.
    mutable PoisonMutex samples_mutex;
    std::vector<float> samples;

    // Name of the device last tried: set when an attempt to open a stream finds a device
    // (whether or not its stream then runs) and when the sound system moves a running stream to
    // another source; kDeviceNotYetKnown until a device has been found. A lost stream leaves it.
    mutable PoisonMutex device_mutex;
    std::string device = kDeviceNotYetKnown;
    // Whether a stream runs and delivers buffers; false until the first one starts, and from a
    // loss or a failed attempt until a stream runs again.
    std::atomic<bool> stream_open{false};

    // Capture rate of the opened stream (16000 until known).
    std::atomic<uint32_t> sample_rate{16000};
    // RMS of the latest capture buffer, as the bit pattern of a float.
    std::atomic<uint32_t> level_bits{0};
    // Samples are appended only while this is set.
    std::atomic<bool> recording{false};

    // The level thread sleeps here while nothing records (wake_level_thread wakes it).
    std::mutex level_wake_mutex;
    std::condition_variable_any level_wake;
    std::atomic<bool> level_thread_asleep{false};

    float level() const { return std::bit_cast<float>(level_bits.load()); }
    void set_level(float v) { level_bits.store(std::bit_cast<uint32_t>(v)); }
};

// Mixes an interleaved buffer to mono, appends it while recording and stores its RMS level.
// A buffer without one whole frame changes nothing; a channel count of 0 counts as 1. Safe to
// call from the capture thread only (one caller at a time).
void push_samples(RecorderState& state, std::span<const float> interleaved, uint32_t channels);

// Wakes the level thread if it sleeps; call after setting `recording`. Cheap when it is awake.
void wake_level_thread(RecorderState& state);

// A copy of the device name, read under its lock.
std::string recorder_device_name(const RecorderState& state);

}  // namespace zirv
