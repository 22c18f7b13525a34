// The capture path's own cost per buffer: a 10 ms stereo buffer at 48 kHz, idle (level only) and
// while recording (mix, append, level), and the 16-bit conversion in front of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <utility>
#include <vector>

#include "audio/level_emitter.h"
#include "audio/recorder_state.h"
#include "audio/sample_format.h"

namespace {

std::vector<float> stereo_buffer() {
    std::vector<float> v(960);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    return v;
}

void BM_PushSamplesIdle(benchmark::State& s) {
    zirv::RecorderState st;
    const auto buf = stereo_buffer();
    for (auto _ : s) zirv::push_samples(st, buf, 2);
    benchmark::DoNotOptimize(st.level());
}
BENCHMARK(BM_PushSamplesIdle);

void BM_PushSamplesRecording(benchmark::State& s) {
    zirv::RecorderState st;
    st.recording = true;
    const auto buf = stereo_buffer();
    int n = 0;
    for (auto _ : s) {
        zirv::push_samples(st, buf, 2);
        if (++n == 3000) {  // a 30 s recording taken by the worker, then a new one
            std::vector<float> taken = std::exchange(st.samples, {});
            benchmark::DoNotOptimize(taken.data());
            n = 0;
        }
    }
}
BENCHMARK(BM_PushSamplesRecording);

void BM_I16Conversion(benchmark::State& s) {
    std::vector<int16_t> buf(960, 1234);
    for (auto _ : s) benchmark::DoNotOptimize(zirv::i16_to_f32(buf));
}
BENCHMARK(BM_I16Conversion);

void BM_LevelJson(benchmark::State& s) {
    float v = 0.70710677f;
    for (auto _ : s) benchmark::DoNotOptimize(zirv::level_json(v));
}
BENCHMARK(BM_LevelJson);

}  // namespace
