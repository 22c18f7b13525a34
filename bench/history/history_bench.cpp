// History search and CSV export over 100 000 rows, the largest history the export reads.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>
#include <string>

#include "history/history.h"

namespace {

namespace fs = std::filesystem;
// Seeded rows are numbered #0 to #99999; the search for a single match depends on that last
// number.
constexpr int kRows = 100000;

// Owns a temporary folder and the history store opened in it. The store is opened before seed()
// runs, because seed() inserts into a table it does not create.
struct Fixture {
    fs::path dir;
    std::unique_ptr<zirv::HistoryDb> db;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "zirv-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        auto opened = zirv::HistoryDb::open(dir);
        if (!opened) throw std::runtime_error(opened.error());
        db = std::move(*opened);
        seed();
    }
    ~Fixture() {
        // The database is closed before its folder is deleted. The error_code overload keeps a
        // failed removal from throwing out of the destructor.
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Rows like real dictations: a sentence or two of Japanese, sometimes with ASCII words, and
    // the application they went to. Seeded in one transaction; the store's own insert is timed
    // separately below.
    void seed() {
        static const char* apps[] = {"chrome", "code", "slack", "WINWORD", "Teams", ""};
        static const char* texts[] = {
            "明日の会議は十時からに変更になりました。資料は共有フォルダに置いてあります。",
            "お疲れさまです。先ほどの件、確認して折り返しご連絡します。",
            "The build failed on CI again, please check the logs before merging.",
            "今日は天気が良いので散歩に行こうと思います。",
            "見積もりの金額を 5% 下げられるか検討してください。",
        };
        // A second connection to the file that db already has open, used for the seeding alone.
        sqlite3* raw = nullptr;
        if (sqlite3_open((dir / "history.db").c_str(), &raw) != SQLITE_OK) throw std::runtime_error("open");
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO history (text, app, created_at) VALUES (?1, ?2, datetime('now','localtime'))",
                           -1, &st, nullptr);
        for (int i = 0; i < kRows; ++i) {
            // Five texts against six applications: the pairs repeat only after 30 rows. Row 7, for
            // example, gets texts[2] and apps[1], "code", and its text ends in " #7".
            std::string text = std::string(texts[i % 5]) + " #" + std::to_string(i);
            // SQLite copies the text, since this string dies at the end of the pass while the
            // binding outlives the reset. The application names are literals, so they can be bound
            // without a copy.
            sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 2, apps[i % 6], -1, SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        // The statement has to be finalized before sqlite3_close, which refuses to close a
        // connection that still has one.
        sqlite3_finalize(st);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
};

// Built on the first call and shared by the benchmarks here, so the seeding happens once and
// outside the timed loops.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ListNewest200(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = zirv::list_history(f.db.get(), "", 200);
        if (!rows || rows->size() != 200) state.SkipWithError("list failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListNewest200)->Unit(benchmark::kMillisecond);

void BM_SearchFewMatches(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // No number goes above 99999, so only the last seeded row contains this text, and the
        // limit of 200 is never reached.
        auto rows = zirv::list_history(f.db.get(), "#99999", 200);  // scans the whole table
        if (!rows || rows->size() != 1) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SearchFewMatches)->Unit(benchmark::kMillisecond);

void BM_SearchManyMatches(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Only the first text contains this word, so 100,000 / 5 = 20,000 rows match and the limit
        // of 1000 cuts the result short.
        auto rows = zirv::list_history(f.db.get(), "会議", 1000);
        if (!rows || rows->size() != 1000) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_SearchManyMatches)->Unit(benchmark::kMillisecond);

void BM_ExportAllCsv(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto path = zirv::history_export_csv(f.db.get(), f.dir, "", "bench");
        if (!path) state.SkipWithError("export failed");
        benchmark::DoNotOptimize(path);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExportAllCsv)->Unit(benchmark::kMillisecond);

void BM_ExportSearchCsv(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // None of the texts contains "slack"; it occurs only as the application of rows with i % 6
        // == 2, which is 16,667 of the seeded rows.
        auto path = zirv::history_export_csv(f.db.get(), f.dir, "slack", "bench-search");
        if (!path) state.SkipWithError("export failed");
        benchmark::DoNotOptimize(path);
    }
}
BENCHMARK(BM_ExportSearchCsv)->Unit(benchmark::kMillisecond);

// One dictation's row, as the worker writes it (its own transaction, WAL).
void BM_InsertOneRow(benchmark::State& state) {
    // The inserted rows stay in the shared table. Benchmarks run in the order of registration by
    // default, so keeping this one last leaves the others with exactly kRows rows.
    auto& f = fixture();
    for (auto _ : state) {
        auto s = zirv::insert_history(f.db.get(), "ベンチマークの行です。", "bench");
        if (!s) state.SkipWithError("insert failed");
    }
}
BENCHMARK(BM_InsertOneRow)->Unit(benchmark::kMicrosecond);

}  // namespace
