// The dictation history: one SQLite database (history.db in the application folder) behind one
// process-wide connection. A database that cannot be opened at start-up disables history for the
// whole run; every operation then fails with "履歴DBが未初期化" and dictation goes on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/sync.h"

struct sqlite3;

namespace zirv {

struct HistoryEntry {
    int64_t id = 0;
    std::string text;
    std::string app;
    std::string created_at;  // local time as SQLite writes it: "YYYY-MM-DD HH:MM:SS"
    bool operator==(const HistoryEntry&) const = default;
};

// One open connection to a history database. All statements run under the connection's own
// mutex, one statement at a time; the connection is opened in SQLite's no-mutex mode because of it.
class HistoryDb {
public:
    // Creates `folder` (with parents), opens or creates folder/history.db and runs the schema.
    // Errors: "履歴ディレクトリ作成失敗: {}", "履歴DBを開けません: {}", "履歴テーブル作成失敗: {}".
    static Result<std::unique_ptr<HistoryDb>> open(const std::filesystem::path& folder);
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    const std::filesystem::path& path() const { return path_; }

    Status insert(std::string_view text, std::string_view app);
    // Newest first. An empty (after trimming) query lists every row; otherwise rows whose text or
    // app contains the query literally (ASCII letters without regard to case).
    Result<std::vector<HistoryEntry>> list(std::string_view query, int64_t limit);
    Status remove(int64_t id);
    Status clear();

private:
    friend struct HistoryDbTestAccess;
    HistoryDb(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

    sqlite3* db_;
    std::filesystem::path path_;
    PoisonMutex mutex_;
};

// The process-wide slot; null while history is disabled (never opened or the open failed).
HistoryDb* history_connection();

// Opens app_dir()/history.db into the slot, once, at start-up. Failures are logged as
// "[history] 初期化失敗（履歴は無効）: {}" and leave history disabled.
void open_history_db();
// The same with an explicit application folder; returns the error it logged.
Status open_history_db_in(const std::filesystem::path& app_folder);

// Operations on the process-wide connection (or a given one; null means disabled).
Status insert_history(std::string_view text, std::string_view app);
Result<std::vector<HistoryEntry>> list_history(std::string_view query, int64_t limit);

Status insert_history(HistoryDb* db, std::string_view text, std::string_view app);
Result<std::vector<HistoryEntry>> list_history(HistoryDb* db, std::string_view query, int64_t limit);

// LIKE pattern for a (trimmed, non-empty) query: "%" + escaped + "%", backslash as escape.
std::string like_pattern(std::string_view query);

// The `limit` of history_list: 200 when absent, then bounded to 1..1000.
int64_t history_limit(std::optional<int64_t> limit);

// Command bodies.
Result<std::vector<HistoryEntry>> history_list(std::string_view query, std::optional<int64_t> limit);
Status history_delete(int64_t id);
Status history_clear();
// Writes <app_dir>/exports/zirv-history-<stamp>.csv; replies the file's full path.
Result<std::string> history_export_csv(std::string_view query, std::string_view stamp);

Result<std::vector<HistoryEntry>> history_list(HistoryDb* db, std::string_view query,
                                               std::optional<int64_t> limit);
Status history_delete(HistoryDb* db, int64_t id);
Status history_clear(HistoryDb* db);
Result<std::string> history_export_csv(HistoryDb* db, const std::filesystem::path& app_folder,
                                       std::string_view query, std::string_view stamp);

// Compact JSON array of entries, keys id, text, app, created_at in this order.
std::string history_entries_json(const std::vector<HistoryEntry>& entries);

// The characters of `stamp` that are ASCII letters, digits, '-' or '_', at most 32 of them;
// `fallback` when none.
std::string sanitize_stamp(std::string_view stamp, std::string_view fallback = "export");

// One CSV field: inner double quotes doubled, the whole wrapped in double quotes.
std::string csv_quote(std::string_view field);
// The whole export file: BOM, header, one line per entry in the given order.
std::string history_csv(const std::vector<HistoryEntry>& oldest_first);

}  // namespace zirv
