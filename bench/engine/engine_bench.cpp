// The recording's way to the engine: resampling a minute of 48 kHz capture, writing the minute as
// the 16 kHz WAV file, and the cost of starting a process and collecting its output.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/process.h"
#include "engine/recording_file.h"

namespace {

// A 440 Hz sine at 0.4 of full scale, so no sample comes near clipping. The rate only sets how
// many samples make a period: about 109 at 48000, about 36 at 16000.
std::vector<float> tone(std::size_t n, float rate) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.4f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / rate);
    return v;
}

void BM_ResampleMinuteAt48kHz(benchmark::State& state) {
    const auto captured = tone(60 * 48000, 48000.0f);
    for (auto _ : state) {
        auto out = zirv::resample_to_16k(captured, 48000);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts input samples, so the reported rate is of captured audio: 60 * 48000 = 2,880,000
    // samples a pass.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * captured.size()));
}
BENCHMARK(BM_ResampleMinuteAt48kHz)->Unit(benchmark::kMillisecond);

void BM_WriteMinuteWav(benchmark::State& state) {
    const auto samples = tone(60 * 16000, 16000.0f);
    std::string pattern = (std::filesystem::temp_directory_path() / "zirv-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern has to be a writable string.
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const auto file = dir / "zirv_last.wav";
    for (auto _ : state) {
        auto written = zirv::write_wav_file(file, samples);
        if (!written) state.SkipWithError(written.error().c_str());
    }
    // A 44-byte WAV header and two bytes per sample: 44 + 2 * 960,000 = 1,920,044 bytes a pass.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (44 + 2 * samples.size())));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteMinuteWav)->Unit(benchmark::kMillisecond);

// /bin/true exits at once and prints nothing, so the time is that of starting a process and
// waiting for its end.
void BM_RunProcessTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto run = zirv::run_process("/bin/true", {}, "/", 5);
        if (!run) state.SkipWithError(run.error().c_str());
    }
}
BENCHMARK(BM_RunProcessTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
