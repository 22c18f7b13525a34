// The program's own latency of one dictation, stage by stage, with an engine that answers at once:
// samples taken -> WAV written -> engine started -> engine exited -> paste keys sent -> history
// row written. The paste is a fake that notes when it is called (the real one then waits 30 ms
// before the paste chord); everything else is real: the recording file, the engine process, the
// events, the console lines and the history database.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio/recorder_state.h"
#include "dictation/dictation.h"
#include "engine/recording_file.h"
#include "history/history.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class CountingSink : public zirv::EventSink {
public:
    bool emit(std::string_view, std::string payload) override {
        bytes += payload.size();
        return true;
    }
    size_t bytes = 0;
};

// Console lines go to /dev/null while the runs go on, as they would to a console nobody reads.
class QuietStdout {
public:
    QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = ::dup(1);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_Dictation(benchmark::State& state) {
    const auto seconds = static_cast<size_t>(state.range(0));
    constexpr uint32_t kRate = 48000;

    std::string pattern = (fs::temp_directory_path() / "zirv-dictation-bench-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "bin");
    fs::create_directories(root / "models");
    fs::copy_file(ZIRV_BENCH_ENGINE, root / "bin" / "whisper-cli");
    std::ofstream(root / "models" / "ggml-base.bin") << "model";
    auto db = zirv::HistoryDb::open(root / "history");
    if (!db) {
        state.SkipWithError(db.error().c_str());
        return;
    }

    std::vector<float> captured(seconds * kRate);
    for (size_t i = 0; i < captured.size(); ++i)
        captured[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kRate);

    Clock::time_point wav_done, engine_called, engine_done, pasted, stored;
    zirv::DictationDeps deps = zirv::core_dictation_deps(root);
    deps.write_wav = [&](const std::vector<float>& s) {
        auto r = zirv::write_wav_file(root / zirv::kRecordingFileName, s);
        wav_done = Clock::now();
        return r ? zirv::Result<fs::path>(root / zirv::kRecordingFileName) : zirv::Result<fs::path>(zirv::err(r.error()));
    };
    auto real_run = deps.run_engine;
    deps.run_engine = [&](const zirv::EnginePaths& p, const fs::path& f, std::string_view l, std::string_view d) {
        engine_called = Clock::now();
        auto r = real_run(p, f, l, d);
        engine_done = Clock::now();
        return r;
    };
    deps.paste = [&](std::string_view, bool, bool) -> zirv::Status {
        pasted = Clock::now();
        return {};
    };
    deps.insert_history = [&](std::string_view text, std::string_view app) {
        auto r = zirv::insert_history(db->get(), text, app);
        stored = Clock::now();
        return r;
    };

    zirv::Settings settings = zirv::default_settings();
    settings.model = "base";
    settings.replacements = {{"天気", "天気", true}};
    CountingSink sink;
    zirv::RecorderState recorder;
    recorder.sample_rate = kRate;

    std::map<std::string, std::vector<double>> stages;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            recorder.samples = captured;  // the capture thread's work, not the program's latency
            fs::remove(root / "bin" / "started");
            const auto start = Clock::now();
            zirv::DictationJob job;
            job.events = &sink;
            job.settings = settings;
            job.app = "gedit";
            {
                // What the stop does: the recording leaves the shared list under its lock.
                auto guard = recorder.samples_mutex.lock_or_die("samples");
                job.samples = std::exchange(recorder.samples, {});
            }
            job.sample_rate = recorder.sample_rate.load();
            const auto taken = Clock::now();
            zirv::run_dictation(std::move(job), deps);

            long long started_ns = 0;
            std::ifstream(root / "bin" / "started") >> started_ns;
            const Clock::time_point engine_started{std::chrono::nanoseconds(started_ns)};

            stages["1 take samples"].push_back(ms(taken - start));
            stages["2 resample+write WAV"].push_back(ms(wav_done - taken));
            stages["3 start engine"].push_back(ms(engine_started - wav_done));
            stages["4 engine run+exit"].push_back(ms(engine_done - engine_started));
            stages["5 to paste keys"].push_back(ms(pasted - engine_done));
            stages["6 history row"].push_back(ms(stored - pasted));
            stages["7 taken to paste keys, engine excluded"].push_back(ms(pasted - start) - ms(engine_done - engine_started));
            state.SetIterationTime(std::chrono::duration<double>(stored - start).count());
        }
    }
    for (auto& [name, values] : stages) {
        std::sort(values.begin(), values.end());
        state.counters[name + " med ms"] = values[values.size() / 2];
        state.counters[name + " max ms"] = values.back();
    }
    fs::remove_all(root);
}
BENCHMARK(BM_Dictation)->ArgName("seconds")->Arg(2)->Arg(30)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
