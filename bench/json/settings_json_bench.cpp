// Reading and writing a settings file's worth of JSON: the start-up load, every get_settings reply
// and every "settings-changed" payload.
#include <benchmark/benchmark.h>

#include "config/settings.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// The input shared by all three benchmarks. Fifty replacements have distinct first strings, and
// their flag alternates: true for i = 0, false for i = 1, so 25 of each.
zirv::Settings busy_settings() {
    zirv::Settings s;
    s.dictionary = "専門用語、固有名詞、社内略語";
    for (int i = 0; i < 50; ++i) s.replacements.push_back({"置換前" + std::to_string(i), "置換後", i % 2 == 0});
    return s;
}

void BM_SettingsFromText(benchmark::State& state) {
    std::string text = zirv::json::to_pretty(zirv::settings_value(busy_settings()));
    // The text is built before the loop, so only the parse is timed; DoNotOptimize keeps the
    // unused result from being optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(zirv::settings_from_text(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SettingsFromText);

void BM_SettingsJson(benchmark::State& state) {
    zirv::Settings s = busy_settings();
    for (auto _ : state) benchmark::DoNotOptimize(zirv::settings_json(s));
}
BENCHMARK(BM_SettingsJson);

void BM_ParseGeneric(benchmark::State& state) {
    // This text comes from settings_json, not to_pretty as in BM_SettingsFromText, so compare the
    // two by bytes per second rather than time per iteration.
    std::string text = zirv::settings_json(busy_settings());
    for (auto _ : state) benchmark::DoNotOptimize(zirv::json::parse(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseGeneric);

}  // namespace
