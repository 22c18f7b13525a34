// What the always-open microphone costs the process: CPU time and wake-ups over a stretch of
// seconds with the stream open, the level thread running as in the program, and either no
// recording (the usual state of the program) or one recording for the whole stretch.
//
// Needs a sound server with a default source; run it inside the test desktop:
//   scripts/desktop-session build/bench/audio/audio_idle_bench
// ZIRV_IDLE_SECONDS changes the length of the stretch (30 by default).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "audio/capture.h"
#include "audio/level_emitter.h"
#include "audio/pulse_capture.h"
#include "audio/recorder_state.h"

namespace {

class NullSink : public zirv::EventSink {
public:
    bool emit(std::string_view, std::string) override { return true; }
};

struct Usage {
    double cpu_seconds = 0;
    long wakeups = 0;  // voluntary context switches of every thread of the process
};

Usage usage_now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                    static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    u.wakeups = ru.ru_nvcsw;
    return u;
}

int stretch_seconds() {
    const char* s = std::getenv("ZIRV_IDLE_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 30;
}

void BM_OpenStream(benchmark::State& state) {
    const bool recording = state.range(0) != 0;
    auto recorder = std::make_shared<zirv::RecorderState>();
    NullSink sink;
    auto backend = zirv::make_pulse_capture_backend();
    std::jthread audio([&](std::stop_token stop) { zirv::run_audio_stream_on(*backend, recorder, stop); });
    std::jthread emitter([&](std::stop_token stop) { zirv::run_level_emitter(sink, recorder, stop); });

    for (int i = 0; i < 500 && zirv::recorder_device_name(*recorder) == zirv::kDeviceNotYetKnown; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (zirv::recorder_device_name(*recorder) == zirv::kDeviceNotYetKnown) {
        state.SkipWithError("no capture stream (run inside scripts/desktop-session)");
        return;
    }
    // Let the stream settle into its steady state before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    recorder->recording = recording;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int seconds = stretch_seconds();
    for (auto _ : state) {
        const Usage before = usage_now();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Usage after = usage_now();
        const double cpu = after.cpu_seconds - before.cpu_seconds;
        state.SetIterationTime(wall);
        state.counters["cpu_ms"] = cpu * 1000.0;
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["wakeups_per_s"] = static_cast<double>(after.wakeups - before.wakeups) / wall;
    }
    recorder->recording = false;
}
BENCHMARK(BM_OpenStream)
    ->ArgName("recording")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
