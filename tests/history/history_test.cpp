/*
 * Checks the SQLite history store from opening a database file to exporting its rows as CSV. Most
 * tests use a fixture that opens a new database in a temporary folder, adds rows through that
 * connection and compares what a listing returns, newest first. Where the store's own functions
 * cannot produce or show a state, a second plain SQLite connection seeds rows, reads the schema or
 * drops the table, and a small access struct breaks the lock. Limits, stamps, JSON and CSV quoting
 * are checked from values, without a database.
 */
#include "history/history.h"

#include <gtest/gtest.h>
#include <cstring>
#include <regex>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>

#include "history/temp_folder.h"
#include "support/special_files.h"

namespace zirv {

// Stands outside the unnamed namespace below: a struct in there would be a different type from a
// zirv::HistoryDbTestAccess named elsewhere, for instance as a friend.
struct HistoryDbTestAccess {
    // Leaves the connection's mutex as a thread that failed while holding it would.
    static void poison(HistoryDb& db) {
        // The guard is destroyed while the exception unwinds, before the catch is reached, so it
        // is released in the middle of a failure. Swallowing the exception lets the test go on
        // with the broken lock.
        try {
            auto guard = db.mutex_.lock();
            throw std::runtime_error("failure while holding the history lock");
        } catch (const std::runtime_error&) {
        }
    }
};

namespace {

using test::read_file;
using test::TempFolder;
namespace fs = std::filesystem;

// Keeps the rows' order, so comparing the result checks the sorting as well as the content.
std::vector<std::string> texts(const std::vector<HistoryEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.text);
    return out;
}

// Seeds many rows in one transaction through a second connection, as fixtures only.
void seed_rows(const fs::path& db_path, int count) {
    // Returns void because the ASSERT macros leave a function with a plain return.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // All rows get the same time stamp, so a test that expects "row 1500" first also proves that
    // equal stamps are ordered by insertion.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO history (text, app, created_at) VALUES (?1, 'app', '2026-01-01 00:00:00')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (int i = 1; i <= count; ++i) {
        std::string text = "row " + std::to_string(i);
        // SQLITE_TRANSIENT makes SQLite take its own copy, as the string is gone at the end of
        // each round.
        sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        // A statement that has been stepped must be reset before it can take a new value and run
        // again.
        sqlite3_reset(st);
    }
    // Has to happen before the close, which sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(st);
    // Until this commit, the fixture's own connection sees none of the new rows.
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither "app" nor "nested" exists yet, so opening has to create both levels.
        auto opened = HistoryDb::open(dir.path() / "app" / "nested");
        ASSERT_TRUE(opened.ok()) << opened.error();
        db = std::move(*opened);
    }

    // A failed ASSERT here marks the test as failed but leaves only this helper; the calling test
    // goes on.
    void add(std::string_view text, std::string_view app = "") {
        auto s = insert_history(db.get(), text, app);
        ASSERT_TRUE(s.ok()) << s.error();
    }

    std::vector<std::string> search(std::string_view query) {
        auto rows = list_history(db.get(), query, 1000);
        EXPECT_TRUE(rows.ok()) << rows.error();
        // An error also yields an empty list, but the EXPECT above has already failed the test, so
        // it cannot pass for "no match".
        return rows.ok() ? texts(*rows) : std::vector<std::string>{};
    }

    // Declared before db, so it is destroyed after it: the connection closes before its folder is
    // deleted.
    TempFolder dir;
    std::unique_ptr<HistoryDb> db;
};

TEST_F(HistoryTest, OpenCreatesFolderWithWalJournalAndSchema) {
    EXPECT_EQ(db->path(), dir.path() / "app" / "nested" / "history.db");
    EXPECT_TRUE(fs::is_regular_file(db->path()));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &other), SQLITE_OK);
    std::vector<std::string> seen;
    // Captures nothing, so it converts to the function pointer that the C interface wants; the
    // vector arrives through the void pointer instead. Returning 0 tells SQLite to go on with the
    // next row.
    auto collect = [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
        return 0;
    };
    // WAL mode is stored in the database file, so a second connection can see that the store
    // turned it on.
    sqlite3_exec(other, "PRAGMA journal_mode", collect, &seen, nullptr);
    // The filter hides SQLite's internal tables, and the sorting puts "history" before its index.
    sqlite3_exec(other, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name",
                 collect, &seen, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(seen, (std::vector<std::string>{"wal", "history", "idx_history_created_at"}));

    // Opening an existing database again changes nothing.
    add("kept");
    // Closes the first connection, so the reopening below starts from the file alone.
    db.reset();
    auto again = HistoryDb::open(dir.path() / "app" / "nested");
    ASSERT_TRUE(again.ok()) << again.error();
    auto rows = list_history(again->get(), "", 10);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(texts(*rows), std::vector<std::string>{"kept"});
}

// Follows links and keeps the permission bits with setuid, setgid and sticky, dropping the file
// type. After a failed stat the result is 0, from the zeroed struct.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// What the user dictated stays readable by the user only, also under the common umask 022;
// folders and files that were there before keep the modes they had.
TEST(HistoryPrivacy, NewFoldersDatabaseJournalsAndExportsAreTheUsersOnly) {
    // The mask belongs to the whole process, so it is put back at the end. Under 022 a file asked
    // for with the usual 0666 would become 0644, so finding 0600 shows that the store narrows the
    // mode itself.
    const mode_t old_umask = ::umask(022);
    TempFolder dir;
    {
        const fs::path app = dir / "home" / ".zirv";
        auto db = HistoryDb::open(app);
        ASSERT_TRUE(db.ok()) << db.error();
        ASSERT_TRUE(insert_history(db->get(), "secret words", "").ok());
        // The connection stays open, as in the running program: the journal files exist now.
        for (const char* name : {"history.db", "history.db-wal", "history.db-shm"}) {
            ASSERT_TRUE(fs::exists(app / name)) << name;
            EXPECT_EQ(mode_of(app / name), 0600u) << name;
        }
        // The parent folder did not exist either, so it too must be created for the user only.
        EXPECT_EQ(mode_of(dir / "home"), 0700u);
        EXPECT_EQ(mode_of(app), 0700u);

        auto csv = history_export_csv(db->get(), app, "", "s1");
        ASSERT_TRUE(csv.ok()) << csv.error();
        EXPECT_EQ(mode_of(app / "exports"), 0700u);
        EXPECT_EQ(mode_of(*csv), 0600u);
    }
    {
        // A folder and a database the user opened up on purpose are left as they are.
        const fs::path app = dir / "shared";
        // The mask 022 takes nothing away from 0755, so the folder starts with exactly the mode
        // expected at the end.
        ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((app / "exports").c_str(), 0755), 0);
        {
            auto first = HistoryDb::open(app);
            ASSERT_TRUE(first.ok()) << first.error();
        }
        // Done between two opens, with the first connection already closed, to show that opening
        // an existing database does not tighten its mode.
        ASSERT_EQ(::chmod((app / "history.db").c_str(), 0644), 0);
        auto db = HistoryDb::open(app);
        ASSERT_TRUE(db.ok()) << db.error();
        ASSERT_TRUE(insert_history(db->get(), "more", "").ok());
        EXPECT_EQ(mode_of(app), 0755u);
        EXPECT_EQ(mode_of(app / "history.db"), 0644u);
        auto csv = history_export_csv(db->get(), app, "", "s2");
        ASSERT_TRUE(csv.ok()) << csv.error();
        EXPECT_EQ(mode_of(app / "exports"), 0755u);
        EXPECT_EQ(mode_of(*csv), 0600u) << "a new export is private wherever it lands";
    }
    ::umask(old_umask);
}

// A history.db planted as a link would send everything dictated to where the link points: it is
// refused and the target stays untouched. A folder reached through a link is fine.
TEST(HistoryOpen, ADatabaseLinkIsRefusedNotFollowed) {
    TempFolder dir;
    const fs::path app = dir / "app";
    fs::create_directories(app);
    const fs::path elsewhere = dir / "elsewhere.db";
    // The target does not exist yet. Following the link would create it, so its absence afterwards
    // shows that the link was not followed.
    fs::create_symlink(elsewhere, app / "history.db");
    auto refused = HistoryDb::open(app);
    ASSERT_FALSE(refused.ok());
    // The ending is the system's text for ELOOP, which open gives for a link when told not to
    // follow one.
    EXPECT_EQ(refused.error(), "履歴DBを開けません: " + (app / "history.db").string() + ": Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(elsewhere));
    for (const char* name : {"elsewhere.db-wal", "elsewhere.db-journal"}) EXPECT_FALSE(fs::exists(dir / name)) << name;

    // The same with the target in place: it is neither written nor changed.
    test::write_file(elsewhere, "not a database");
    EXPECT_FALSE(HistoryDb::open(app).ok());
    EXPECT_EQ(test::read_file(elsewhere), "not a database");

    const fs::path real = dir / "real";
    fs::create_directories(real);
    // Here the link is the folder, not the database file itself; the refusal covers just the last
    // part of the path.
    fs::create_directory_symlink(real, dir / "via-link");
    auto through = HistoryDb::open(dir / "via-link");
    ASSERT_TRUE(through.ok()) << through.error();
    ASSERT_TRUE(insert_history(through->get(), "words", "").ok());
    EXPECT_TRUE(fs::is_regular_file(real / "history.db"));
}

// A database that cannot be opened: a FIFO or a folder under history.db is refused at
// once with its cause (history disabled), never waited on, and left as it is.
TEST(HistoryOpen, ASpecialFileInTheDatabasesPlaceIsRefusedNeverAWait) {
    TempFolder dir;
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        const fs::path app = dir / test::special_name(kind);
        const fs::path file = app / "history.db";
        test::plant(file, kind);
        // An empty answer means that the open did not come back in time, which is told apart from
        // an open that returned an error.
        auto r = test::answer_within([&] { return HistoryDb::open(app); }, {file});
        ASSERT_TRUE(r) << "opening the history waited on the " << test::special_name(kind);
        ASSERT_FALSE(r->ok());
        // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader; EISDIR
        // is the answer to opening a folder for writing.
        EXPECT_EQ(r->error(), "履歴DBを開けません: " + file.string() + ": " +
                                  std::strerror(kind == test::Special::fifo ? ENXIO : EISDIR));
        // symlink_status does not follow links, so this sees the planted object itself and not
        // something put in its place.
        EXPECT_EQ(fs::symlink_status(file).type(),
                  kind == test::Special::fifo ? fs::file_type::fifo : fs::file_type::directory);
    }
}

TEST(HistoryOpen, FailuresNameTheFailedStep) {
    TempFolder dir;
    test::write_file(dir / "plain-file", "x");
    fs::create_directories(dir / "db-is-folder" / "history.db");
    fs::create_directories(dir / "damaged");
    // SQLite reads the file's header only when the first statement needs it, so this damage shows
    // up while creating the table and not while opening.
    test::write_file(dir / "damaged" / "history.db", std::string(4096, 'Z'));

    struct Case {
        fs::path folder;
        std::string prefix;
    } cases[] = {
        {dir / "plain-file" / "sub", "履歴ディレクトリ作成失敗: "},
        {dir / "db-is-folder", "履歴DBを開けません: "},
        {dir / "damaged", "履歴テーブル作成失敗: "},
    };
    for (const auto& c : cases) {
        auto r = HistoryDb::open(c.folder);
        ASSERT_FALSE(r.ok()) << c.folder;
        // rfind with position 0 can match only at the very start, so this is a "starts with"
        // check.
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
        EXPECT_GT(r.error().size(), c.prefix.size()) << "the cause is missing: " << r.error();
    }
}

// Both rows are usually added within the same second, so the order must not rest on the time stamp
// alone; the ids decide.
TEST_F(HistoryTest, InsertAndListNewestFirstWithLocalTimeStamp) {
    add("first", "firefox");
    add("二番目", "");
    auto rows = list_history(db.get(), "", 200);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].text, "二番目");
    EXPECT_EQ((*rows)[0].app, "");
    EXPECT_EQ((*rows)[1].text, "first");
    EXPECT_EQ((*rows)[1].app, "firefox");
    EXPECT_GT((*rows)[0].id, (*rows)[1].id);
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& r : *rows) EXPECT_TRUE(std::regex_match(r.created_at, stamp)) << r.created_at;
}

// The rows come in near pairs: "a_b" beside "axb" and "50% off" beside "50 off". A query whose
// LIKE wildcards were not escaped would return both.
TEST_F(HistoryTest, SearchMatchesLiterallyInTextOrApp) {
    add("50% off");
    add("50 off");
    add("a_b");
    add("axb");
    add("back\\slash");
    add("Hello World");
    add("Élan");
    add("note one", "Slack");
    add("note two", "code");

    // Unescaped, "%" would match all nine rows and "a_b" would also find "axb". SQLite's LIKE
    // ignores case for ASCII letters only, so "hello" finds "Hello World" but "élan" misses
    // "Élan".
    struct Case {
        std::string query;
        std::vector<std::string> expected;  // newest first
    } cases[] = {
        {"0%", {"50% off"}},
        {"a_b", {"a_b"}},
        {"\\", {"back\\slash"}},
        {"hello", {"Hello World"}},           // ASCII letters ignore case
        {"  WORLD\t", {"Hello World"}},       // the query is trimmed
        {"élan", {}},                         // other characters compare exactly
        {"Slack", {"note one"}},              // the app name matches too
        {"slack", {"note one"}},
        {"note", {"note two", "note one"}},
        {"%", {"50% off"}},
        {"_", {"a_b"}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.query), c.expected) << "query: " << c.query;
}

TEST_F(HistoryTest, BlankQueriesListTheNewestRows) {
    add("older");
    add("newer");
    // The ideographic space U+3000 has to count as blank too, or it would be searched for
    // literally and find nothing.
    for (std::string q : {"", " ", "\t\n", "\u3000\u3000", " \u3000\t"})
        EXPECT_EQ(search(q), (std::vector<std::string>{"newer", "older"})) << "query: [" << q << "]";
}

TEST(HistoryLimit, MissingTakes200AndValuesAreBoundedTo1Through1000) {
    // A missing limit is not the same as 0: the first takes the default of 200, the second is
    // raised to 1. The 64-bit extremes catch a narrowing before the bounds are applied: INT64_MAX
    // cut to 32 bits would be -1 and end as 1 instead of 1000.
    struct Case {
        std::optional<int64_t> given;
        int64_t used;
    } cases[] = {{std::nullopt, 200}, {0, 1}, {-7, 1}, {INT64_MIN, 1}, {1, 1},
                 {37, 37},            {1000, 1000}, {1001, 1000}, {5000, 1000}, {INT64_MAX, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(history_limit(c.given), c.used) << (c.given ? std::to_string(*c.given) : "none");
}

TEST_F(HistoryTest, ListCommandAppliesTheLimitToTheNewestRows) {
    // More rows than the cap of 1000, so the upper bound shows in the number of rows returned.
    seed_rows(db->path(), 1500);
    struct Case {
        std::optional<int64_t> limit;
        size_t count;
    } cases[] = {{std::nullopt, 200}, {0, 1}, {-3, 1}, {5000, 1000}, {1200, 1000}, {10, 10}};
    for (const auto& c : cases) {
        auto rows = history_list(db.get(), "", c.limit);
        ASSERT_TRUE(rows.ok()) << rows.error();
        ASSERT_EQ(rows->size(), c.count);
        EXPECT_EQ(rows->front().text, "row 1500");
        // The oldest row returned is 1500 - count + 1: 1301 for the default of 200, 501 for the
        // cap. With one row, front and back are both "row 1500".
        EXPECT_EQ(rows->back().text, "row " + std::to_string(1500 - c.count + 1));
    }
}

TEST_F(HistoryTest, DeleteRemovesOnlyThatRowAndAnUnknownIdSucceeds) {
    add("keep");
    add("drop");
    auto rows = list_history(db.get(), "", 10);
    ASSERT_TRUE(rows.ok());
    // The list is newest first, so index 0 is "drop".
    const int64_t drop_id = (*rows)[0].id;

    // Deleting an id that does not exist must succeed and change nothing, so repeating a delete is
    // harmless.
    EXPECT_TRUE(history_delete(db.get(), drop_id + 1000).ok());
    EXPECT_EQ(search(""), (std::vector<std::string>{"drop", "keep"}));
    EXPECT_TRUE(history_delete(db.get(), drop_id).ok());
    EXPECT_EQ(search(""), std::vector<std::string>{"keep"});
}

TEST_F(HistoryTest, ClearEmptiesTheTableAndIdsAreNeverReused) {
    add("a");
    add("b");
    add("c");
    auto before = list_history(db.get(), "", 10);
    ASSERT_TRUE(before.ok());
    // Taken before the clear, as the next id must be above it. A plain SQLite rowid would start
    // again at 1 once the table is empty.
    const int64_t highest = before->front().id;

    ASSERT_TRUE(history_clear(db.get()).ok());
    EXPECT_TRUE(search("").empty());
    add("after");
    auto after = list_history(db.get(), "", 10);
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), 1u);
    EXPECT_GT(after->front().id, highest);
}

TEST(HistoryDisabled, EveryOperationReportsTheMissingDatabase) {
    TempFolder dir;
    const std::string expected = "履歴DBが未初期化";
    EXPECT_EQ(insert_history(nullptr, "t", "a").error(), expected);
    EXPECT_EQ(list_history(nullptr, "", 10).error(), expected);
    EXPECT_EQ(history_list(nullptr, "q", std::nullopt).error(), expected);
    EXPECT_EQ(history_delete(nullptr, 1).error(), expected);
    EXPECT_EQ(history_clear(nullptr).error(), expected);
    EXPECT_EQ(history_export_csv(nullptr, dir.path(), "", "s").error(), expected);
    // The missing database must be noticed before the export file is written.
    EXPECT_FALSE(fs::exists(dir / "exports" / "zirv-history-s.csv"));
}

TEST_F(HistoryTest, PoisonedLockFailsEveryOperation) {
    add("before");
    // The damage stays with this connection: each call below meets the same broken lock, and none
    // of them repairs it.
    HistoryDbTestAccess::poison(*db);
    const std::string expected = "履歴DBロック失敗";
    EXPECT_EQ(insert_history(db.get(), "t", "a").error(), expected);
    EXPECT_EQ(history_list(db.get(), "", std::nullopt).error(), expected);
    EXPECT_EQ(history_delete(db.get(), 1).error(), expected);
    EXPECT_EQ(history_clear(db.get()).error(), expected);
    EXPECT_EQ(history_export_csv(db.get(), dir.path(), "", "s").error(), expected);
}

TEST_F(HistoryTest, StatementFailureGivesTheDatabaseText) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db->path().c_str(), &other), SQLITE_OK);
    // Done through another connection, so the store meets the missing table only when it runs its
    // next statement. The text it returns is SQLite's own message without a prefix.
    ASSERT_EQ(sqlite3_exec(other, "DROP TABLE history", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(insert_history(db.get(), "t", "").error(), "no such table: history");
    EXPECT_EQ(history_list(db.get(), "q", 5).error(), "no such table: history");
}

TEST(HistoryJson, EntriesInKeyOrderCompactAndUnescapedUtf8) {
    EXPECT_EQ(history_entries_json({}), "[]");
    std::vector<HistoryEntry> rows = {
        {7, "say \"hi\"\\\n改行", "code", "2026-12-17 05:00:00"},
        {3, "", "", "2026-12-16 23:59:59"},
    };
    // In these raw strings the backslashes belong to the expected JSON: quotes, backslashes and
    // line feeds are escaped, while Japanese text stays as plain UTF-8.
    EXPECT_EQ(history_entries_json(rows),
              R"([{"id":7,"text":"say \"hi\"\\\n改行","app":"code","created_at":"2026-12-17 05:00:00"},)"
              R"({"id":3,"text":"","app":"","created_at":"2026-12-16 23:59:59"}])");
}

TEST(HistoryStamp, KeepsAsciiLettersDigitsDashUnderscoreUpTo32) {
    // Unwanted characters are removed first and the rest is cut to 32: 31 "x", then "/" and "é"
    // dropped, leaves room for "Y" but not "Z". Cutting first would lose the "Y" too. The fallback
    // is used when nothing remains.
    struct Case {
        std::string stamp;
        std::string fallback;
        std::string expected;
    } cases[] = {
        {"20261217-050000", "export", "20261217-050000"},
        {"a/b\\c..d e_f", "export", "abcde_f"},
        {"日本語 \u3000", "export", "export"},
        {"", "export", "export"},
        {"", "report", "report"},
        {std::string(40, '7'), "export", std::string(32, '7')},
        {std::string(31, 'x') + "/é" + "YZ", "export", std::string(31, 'x') + "Y"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_stamp(c.stamp, c.fallback), c.expected) << c.stamp;
}

TEST(HistoryCsv, FieldsAreQuotedWithInnerQuotesDoubled) {
    EXPECT_EQ(csv_quote(""), "\"\"");
    EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_quote("say \"hi\"\nnext"), "\"say \"\"hi\"\"\nnext\"");
    // The literal is split after the byte order mark because "\xBF" followed directly by "d" would
    // be read as one longer hex escape.
    EXPECT_EQ(history_csv({}), "\xEF\xBB\xBF" "datetime,app,text\n");
}

TEST_F(HistoryTest, ExportWritesMatchingRowsOldestFirst) {
    add("first, plain", "code");
    add("say \"hi\"\r\nline two", "");
    add("unrelated", "term");
    auto listed = list_history(db.get(), "", 10);
    ASSERT_TRUE(listed.ok());
    // The listing is newest first but the export oldest first, so the indexes run backwards here:
    // t1 belongs to the row added first.
    const std::string t1 = (*listed)[2].created_at, t2 = (*listed)[1].created_at, t3 = (*listed)[0].created_at;

    // A blank query exports all rows, and the stamp loses its slashes, blank and colon to become
    // 202612170500.
    auto all = history_export_csv(db.get(), dir.path(), "  ", "2026/12/17 05:00");
    ASSERT_TRUE(all.ok()) << all.error();
    const fs::path file = dir.path() / "exports" / "zirv-history-202612170500.csv";
    EXPECT_EQ(*all, file.string());
    // The line break inside the second text stays as it is, CR included; the quotes around the
    // field keep it part of one record.
    EXPECT_EQ(read_file(file), "\xEF\xBB\xBF" "datetime,app,text\n"
                               "\"" + t1 + "\",\"code\",\"first, plain\"\n"
                               "\"" + t2 + "\",\"\",\"say \"\"hi\"\"\r\nline two\"\n"
                               "\"" + t3 + "\",\"term\",\"unrelated\"\n");

    // Same stamp: the second export replaces the first, and no temporary file stays behind.
    auto some = history_export_csv(db.get(), dir.path(), "TERM", "2026/12/17 05:00");
    ASSERT_TRUE(some.ok()) << some.error();
    // "TERM" finds the row through its app name, ignoring case, and nothing of the longer first
    // export may remain behind it.
    EXPECT_EQ(read_file(file), "\xEF\xBB\xBF" "datetime,app,text\n\"" + t3 + "\",\"term\",\"unrelated\"\n");
    EXPECT_EQ(test::folder_names(dir.path() / "exports"),
              std::vector<std::string>{"zirv-history-202612170500.csv"});
}

TEST_F(HistoryTest, ExportOfEmptyHistoryHoldsBomAndHeaderOnly) {
    // This stamp has no character that may be kept, so the file name falls back to "export".
    auto r = history_export_csv(db.get(), dir.path(), "", "日本");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (dir.path() / "exports" / "zirv-history-export.csv").string());
    EXPECT_EQ(read_file(*r), "\xEF\xBB\xBF" "datetime,app,text\n");
}

TEST_F(HistoryTest, ExportHoldsEveryRowUpTo1500OldestFirst) {
    // Above the listing's cap of 1000, to show that the export is not bound by it.
    seed_rows(db->path(), 1500);
    auto r = history_export_csv(db.get(), dir.path(), "", "big");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string csv = read_file(*r);
    // One header line and 1500 rows; no text holds a line feed of its own, so line feeds count
    // lines.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1501);
    // The closing quote and line feed in the search text keep "row 1" from matching "row 10" or
    // "row 1500".
    EXPECT_LT(csv.find("\"row 1\"\n"), csv.find("\"row 1500\"\n"));
}

TEST_F(HistoryTest, ExportFailuresNameTheFailedStep) {
    add("x");
    // The export folder is taken by a file.
    TempFolder other;
    test::write_file(other / "exports", "not a folder");
    auto r = history_export_csv(db.get(), other.path(), "", "s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("書き出し先の作成に失敗: ", 0), 0u) << r.error();

    // The file name is taken by a folder: nothing can be written under it.
    fs::create_directories(dir / "exports" / "zirv-history-s.csv");
    // The rows can be read and the export folder exists, so just the last step, putting the file
    // in place, can fail.
    r = history_export_csv(db.get(), dir.path(), "", "s");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("CSVの書き出しに失敗: ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::is_directory(dir / "exports" / "zirv-history-s.csv"));
    // The folder in the way must be the sole entry, so a failed export leaves no temporary file
    // behind.
    EXPECT_EQ(test::folder_names(dir / "exports"), std::vector<std::string>{"zirv-history-s.csv"});
}

}  // namespace
}  // namespace zirv
