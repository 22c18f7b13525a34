/*
 * Keeps dictated texts, each with its app and local time, in an SQLite database, and lists,
 * searches, deletes and exports them. open_history_db_in opens the database and publishes the
 * connection in a process-wide slot. The functions without a HistoryDb argument fetch that
 * connection and forward to the overloads that take one, where a null pointer becomes an error.
 * HistoryDb's statements run under its mutex, because SQLite is opened without a lock of its own.
 * Rows come back newest first; the CSV export turns them round.
 */
#include "history/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <sqlite3.h>

#include "config/settings_file.h"
#include "util/safe_file.h"
#include "json/writer.h"
#include "util/console.h"
#include "util/text.h"

namespace zirv {
namespace fs = std::filesystem;

namespace {

// Statement texts, kept exactly as they have always been so that an existing database and the
// statements agree byte for byte.
constexpr std::string_view kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "         CREATE TABLE IF NOT EXISTS history (\n"
    "             id         INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "             text       TEXT NOT NULL,\n"
    "             app        TEXT NOT NULL DEFAULT '',\n"
    "             created_at TEXT NOT NULL\n"
    "         );\n"
    "         CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at DESC);";
// ?1 is used twice but bound once, so text and app are matched against the same pattern. The
// ESCAPE character has to be the one like_pattern writes.
constexpr std::string_view kSearch =
    "SELECT id, text, app, created_at FROM history\n"
    "                 WHERE text LIKE ?1 ESCAPE '\\' OR app LIKE ?1 ESCAPE '\\'\n"
    "                 ORDER BY id DESC LIMIT ?2";
constexpr std::string_view kList =
    "SELECT id, text, app, created_at FROM history\n"
    "                 ORDER BY id DESC LIMIT ?1";
// SQLite sets the time itself, as local time in the form YYYY-MM-DD HH:MM:SS.
constexpr std::string_view kInsert =
    "INSERT INTO history (text, app, created_at)\n"
    "             VALUES (?1, ?2, datetime('now','localtime'))";
constexpr std::string_view kDeleteOne = "DELETE FROM history WHERE id = ?1";
constexpr std::string_view kDeleteAll = "DELETE FROM history";

// Pins the statements' lengths in bytes, so that a stray change of their spacing stops the build.
// A deliberate change has to update the number too.
static_assert(kSchema.size() == 358);
static_assert(kSearch.size() == 161);
static_assert(kList.size() == 88);
static_assert(kInsert.size() == 101);

constexpr const char* kUninitialised = "履歴DBが未初期化";
constexpr const char* kLockFailed = "履歴DBロック失敗";
constexpr int64_t kExportLimit = 100000;

// A prepared statement that is finalised on every path.
class Stmt {
public:
    // A failed prepare is only remembered in rc_, so callers check ok() before they bind or step.
    // The length is passed along because a string_view need not end in a NUL.
    Stmt(sqlite3* db, std::string_view sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    }
    // Finalising a null statement, as left by a failed prepare, does nothing.
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    // The message belongs to the connection's latest call, not to this statement, so it has to be
    // read before anything else uses the connection, under the same lock.
    std::string error() const { return sqlite3_errmsg(db_); }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the text at once; list depends
    // on this, as the string from like_pattern is gone before the first step.
    bool bind(int i, std::string_view text) {
        rc_ = sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return ok();
    }
    bool bind(int i, int64_t v) {
        rc_ = sqlite3_bind_int64(stmt_, i, v);
        return ok();
    }
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
};

std::string column_text(sqlite3_stmt* s, int col) {
    // A null pointer, as for an SQL NULL, becomes an empty string. The text is fetched before its
    // byte count, so the count is that of the UTF-8 form, and a NUL inside the text does not cut
    // it short.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    if (!p) return {};
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col)));
}

// For statements that return no rows: only SQLITE_DONE is success. The caller still holds the
// lock, so the message read here is this statement's.
Status run_done(Stmt& st) {
    int rc = st.step();
    if (rc != SQLITE_DONE) return err(st.error());
    return {};
}

// The mutex serialises openers and db owns the connection; ptr repeats its address so that readers
// need no lock.
struct Slot {
    std::mutex mutex;
    std::unique_ptr<HistoryDb> db;
    std::atomic<HistoryDb*> ptr{nullptr};
};

Slot& slot() {
    static Slot* s = new Slot();  // lives until the process ends; never closed
    return *s;
}

}  // namespace

// The order matters: the folder first, then the file with its private mode, and only then SQLite,
// which would otherwise create the file with a mode of its own choosing.
Result<std::unique_ptr<HistoryDb>> HistoryDb::open(const fs::path& folder) {
    if (Status made = create_private_directories(folder); !made)
        return err("履歴ディレクトリ作成失敗: " + made.error());

    fs::path file = folder / "history.db";
    // Everything the user ever dictated: a new database is readable by the user only, and SQLite
    // gives its journal files the database's mode. An existing file keeps the mode it has. A link
    // in its place (planted to send the history elsewhere) is refused, not followed, and so is
    // anything but a regular file (a FIFO, a folder), without a wait.
    if (int fd = open_regular_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600); fd >= 0) {
        ::close(fd);
    } else if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
        // Other failures of this first open are left to the SQLite open below, whose own error
        // then gives the message.
        return err("履歴DBを開けません: " + file.string() + ": " + system_error_text(errno));
    }
    // SQLite refuses a path with any link in it; the folder's own path may hold one (a home reached
    // through a link), so it opens the folder's resolved path, where only a planted file would.
    std::error_code ec;
    // If the folder cannot be resolved, canonical returns an empty path and this would name a file
    // in the working folder; the open below therefore looks at ec and falls back to the unresolved
    // path.
    const fs::path resolved = fs::canonical(folder, ec) / "history.db";
    sqlite3* db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own: two threads must not
    // use it at once, which is what HistoryDb's mutex ensures.
    int rc = sqlite3_open_v2(ec ? file.c_str() : resolved.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. It carries the message and
        // still has to be closed; it is null only when there was no memory for it, and closing
        // null does nothing.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return err("履歴DBを開けません: " + msg);
    }
    // Waits up to 5 seconds for another connection's lock before giving up as busy. Set before the
    // schema runs, as that may already meet a lock.
    sqlite3_busy_timeout(db, 5000);
    char* emsg = nullptr;
    // Runs the statements in turn and stops at the first error. IF NOT EXISTS lets them run at
    // every start without touching existing rows.
    rc = sqlite3_exec(db, std::string(kSchema).c_str(), nullptr, nullptr, &emsg);
    if (rc != SQLITE_OK) {
        // Copied before sqlite3_free releases the buffer.
        std::string msg = emsg ? emsg : sqlite3_errmsg(db);
        sqlite3_free(emsg);
        sqlite3_close(db);
        return err("履歴テーブル作成失敗: " + msg);
    }
    // From here the object owns the connection; the failure paths above had to close it
    // themselves.
    return std::unique_ptr<HistoryDb>(new HistoryDb(db, std::move(file)));
}

// sqlite3_close refuses while statements are open. Each Stmt is local to a method, so none is left
// by now.
HistoryDb::~HistoryDb() { sqlite3_close(db_); }

Status HistoryDb::insert(std::string_view text, std::string_view app) {
    // Declared before the statement and so destroyed after it: the statement is finalised while
    // the lock is still held. The other methods keep the same order.
    auto guard = mutex_.lock();
    if (!guard) return err(kLockFailed);
    Stmt st(db_, kInsert);
    if (!st.ok() || !st.bind(1, text) || !st.bind(2, app)) return err(st.error());
    return run_done(st);
}

Result<std::vector<HistoryEntry>> HistoryDb::list(std::string_view query, int64_t limit) {
    const std::string q = trim_unicode(query);
    auto guard = mutex_.lock();
    if (!guard) return err(kLockFailed);
    // Optional because a Stmt can be neither copied nor moved, yet has to outlive the branch that
    // builds it. The limit is ?1 in kList but ?2 in kSearch.
    std::optional<Stmt> st;
    if (q.empty()) {
        st.emplace(db_, kList);
        if (!st->ok() || !st->bind(1, limit)) return err(st->error());
    } else {
        st.emplace(db_, kSearch);
        if (!st->ok() || !st->bind(1, like_pattern(q)) || !st->bind(2, limit)) return err(st->error());
    }
    std::vector<HistoryEntry> rows;
    // The cap keeps the export's limit of 100000 from reserving room for rows that may not exist.
    // The limit must not be negative: as a size_t it would be huge and reserve would throw.
    rows.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1024)));
    for (;;) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        // An error midway drops the rows read so far; a partial list is never returned.
        if (rc != SQLITE_ROW) return err(st->error());
        sqlite3_stmt* s = st->get();
        rows.push_back({sqlite3_column_int64(s, 0), column_text(s, 1), column_text(s, 2),
                        column_text(s, 3)});
    }
    return rows;
}

// An id that does not exist is no error: a DELETE that matches nothing also ends in SQLITE_DONE.
Status HistoryDb::remove(int64_t id) {
    auto guard = mutex_.lock();
    if (!guard) return err(kLockFailed);
    Stmt st(db_, kDeleteOne);
    if (!st.ok() || !st.bind(1, id)) return err(st.error());
    return run_done(st);
}

// The ids do not start again at 1 afterwards, because AUTOINCREMENT remembers the highest one
// used.
Status HistoryDb::clear() {
    auto guard = mutex_.lock();
    if (!guard) return err(kLockFailed);
    Stmt st(db_, kDeleteAll);
    if (!st.ok()) return err(st.error());
    return run_done(st);
}

// Null until a database has been opened. The acquire pairs with the release in open_history_db_in,
// so a thread that sees the pointer also sees the finished object. The pointer then stays valid,
// as the slot is neither refilled nor destroyed.
HistoryDb* history_connection() { return slot().ptr.load(std::memory_order_acquire); }

Status open_history_db_in(const fs::path& app_folder) {
    auto fail = [](const std::string& text) -> Status {
        err_line("[history] 初期化失敗（履歴は無効）: " + text);
        return err(text);
    };
    // Opened before the slot's mutex is taken, so that the lock is not held during disk work.
    auto db = HistoryDb::open(app_folder);
    if (!db) return fail(db.error());
    out_line("[history] DB: " + (*db)->path().string());
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    if (s.db) return fail("履歴DBは既に初期化済み");  // the new connection closes here
    // The slot takes ownership first and the pointer is published last, so readers never get an
    // object that is not yet in place.
    s.db = std::move(*db);
    s.ptr.store(s.db.get(), std::memory_order_release);
    return {};
}

// The result can be dropped because the failure has already been printed; later history calls then
// return the uninitialised error.
void open_history_db() { (void)open_history_db_in(app_dir()); }

Status insert_history(HistoryDb* db, std::string_view text, std::string_view app) {
    if (!db) return err(kUninitialised);
    return db->insert(text, app);
}

Result<std::vector<HistoryEntry>> list_history(HistoryDb* db, std::string_view query, int64_t limit) {
    if (!db) return err(kUninitialised);
    return db->list(query, limit);
}

Status insert_history(std::string_view text, std::string_view app) {
    return insert_history(history_connection(), text, app);
}

Result<std::vector<HistoryEntry>> list_history(std::string_view query, int64_t limit) {
    return list_history(history_connection(), query, limit);
}

// Puts a backslash before LIKE's wildcards and before the backslash itself, so they match
// literally: 50%_a becomes %50\%\_a%. Going byte by byte is fine for UTF-8, since all three are
// ASCII.
std::string like_pattern(std::string_view query) {
    std::string out = "%";
    for (char c : query) {
        if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('%');
    return out;
}

// No limit gives 200, 0 gives 1 and 5000 gives 1000.
int64_t history_limit(std::optional<int64_t> limit) {
    return std::clamp<int64_t>(limit.value_or(200), 1, 1000);
}

Result<std::vector<HistoryEntry>> history_list(HistoryDb* db, std::string_view query,
                                               std::optional<int64_t> limit) {
    return list_history(db, query, history_limit(limit));
}

Status history_delete(HistoryDb* db, int64_t id) {
    if (!db) return err(kUninitialised);
    return db->remove(id);
}

Status history_clear(HistoryDb* db) {
    if (!db) return err(kUninitialised);
    return db->clear();
}

Result<std::string> history_export_csv(HistoryDb* db, const fs::path& app_folder,
                                       std::string_view query, std::string_view stamp) {
    // The stamp becomes part of a file name, so it is filtered before use.
    const std::string s = sanitize_stamp(stamp, "export");
    auto rows = list_history(db, query, kExportLimit);
    if (!rows) return err(rows.error());
    // The list is newest first and the CSV oldest first. With more than kExportLimit matches it is
    // therefore the newest ones that are exported.
    std::reverse(rows->begin(), rows->end());

    const fs::path folder = app_folder / "exports";
    if (Status made = create_private_directories(folder); !made)
        return err("書き出し先の作成に失敗: " + made.error());

    const fs::path file = folder / ("zirv-history-" + s + ".csv");
    if (auto w = replace_file(file, history_csv(*rows), 0600); !w)
        return err("CSVの書き出しに失敗: " + w.error());
    return file.string();
}

Result<std::vector<HistoryEntry>> history_list(std::string_view query, std::optional<int64_t> limit) {
    return history_list(history_connection(), query, limit);
}
Status history_delete(int64_t id) { return history_delete(history_connection(), id); }
Status history_clear() { return history_clear(history_connection()); }
Result<std::string> history_export_csv(std::string_view query, std::string_view stamp) {
    return history_export_csv(history_connection(), app_dir(), query, stamp);
}

std::string history_entries_json(const std::vector<HistoryEntry>& entries) {
    // The ordered type keeps the keys as inserted; the plain json type would sort them by name.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) {
        nlohmann::ordered_json o;
        o["id"] = e.id;
        o["text"] = e.text;
        o["app"] = e.app;
        o["created_at"] = e.created_at;
        arr.push_back(std::move(o));
    }
    return json::to_compact(arr);
}

// Drops everything but ASCII letters, digits, "-" and "_", so no slash or dot gets into the name:
// "a/b..c d" gives "abcd". The limit of 32 counts kept characters only. The fallback is returned
// unfiltered, so it has to be a fit name itself.
std::string sanitize_stamp(std::string_view stamp, std::string_view fallback) {
    std::string out;
    for (char c : stamp) {
        if (out.size() == 32) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        if (keep) out.push_back(c);
    }
    if (out.empty()) out = fallback;
    return out;
}

namespace {

void append_quoted(std::string& out, std::string_view field) {
    out.push_back('"');
    // Each round copies up to and including the next quote, adds a second one and cuts that part
    // off the view: a"b becomes "a""b".
    for (size_t q; (q = field.find('"')) != std::string_view::npos; field.remove_prefix(q + 1)) {
        out.append(field.substr(0, q + 1));
        out.push_back('"');
    }
    out.append(field);
    out.push_back('"');
}

}  // namespace

std::string csv_quote(std::string_view field) {
    std::string out;
    append_quoted(out, field);
    return out;
}

// The heading starts with the UTF-8 byte order mark, by which spreadsheet programs recognise the
// encoding. Its literal is split because the d of datetime is a hex digit and would be read as
// part of the \xBF escape.
std::string history_csv(const std::vector<HistoryEntry>& oldest_first) {
    static constexpr std::string_view kHead = "\xEF\xBB\xBF" "datetime,app,text\n";
    // One allocation for the whole file: every field is at most twice its size once quoted.
    size_t size = kHead.size();
    // The 9 are a row's fixed bytes: six quotes, two commas and the line feed.
    for (const auto& e : oldest_first) size += 2 * (e.created_at.size() + e.app.size() + e.text.size()) + 9;
    std::string out;
    out.reserve(size);
    out.append(kHead);
    for (const auto& e : oldest_first) {
        // The fields follow the order of the heading. Being quoted, they may hold commas and line
        // breaks.
        append_quoted(out, e.created_at);
        out.push_back(',');
        append_quoted(out, e.app);
        out.push_back(',');
        append_quoted(out, e.text);
        out.push_back('\n');
    }
    return out;
}

}  // namespace zirv
