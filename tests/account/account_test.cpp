/*
 * Tests the sign-in record kept in account.json: loading and saving it, the store that serves it,
 * signing in against a scripted web service, and handing a signed-in user over to the browser. The
 * fixture steers the program through environment variables and a process-wide protector, so tests
 * in one process have to run one after another. A typical test primes `next` with the service's
 * reply, acts through AccountStore, account_login or open_account_page, then compares the store,
 * the file, the console, the event list and the received requests. Request and event counts are
 * compared with values taken beforehand, because sign_in adds to both.
 */
#include "account/account.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/recent_events.h"
#include "history/temp_folder.h"
#include "launch/open_url.h"
#include "secret/protector.h"
#include "secret/secret.h"
#include "support/console_capture.h"
#include "support/fake_http.h"
#include "support/special_files.h"
#include "util/version.h"

namespace zirv {
namespace {

namespace fs = std::filesystem;
using test::closed_port;
using test::ConsoleCapture;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;
using test::read_file;
using test::TempFolder;

// A key store that cannot be used (locked, absent, not answering), with its reason.
class FailingProtector : public SecretProtector {
public:
    // Saving a non-empty token meets this error; the tests below expect the reason to be logged
    // and the file on disk to stay as it was.
    Result<std::string> protect(std::string_view) override { return err("no key store"); }
    // No value, a reason, and true in the last field. The tests below expect this outcome to load
    // as an empty token while the protected text stays in the file.
    Unprotected unprotect(std::string_view) override { return {std::nullopt, "no key store", true}; }
};

// A private application folder, an in-memory key and a scripted web service for each test.
class AccountTest : public ::testing::Test {
protected:
    // Both variables have to be set before the first call that asks for the account path or the
    // service origin; ProcessWideCommandsUseTheApplicationFolder checks that account_path() lands
    // in this folder.
    void SetUp() override {
        ::setenv("USERPROFILE", home.path().c_str(), 1);
        ::setenv("ZIRV_API_BASE", server.origin().c_str(), 1);
        // The protector is process-wide, so the one in force until now is kept for TearDown to put
        // back.
        previous_protector = set_secret_protector(
            std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>()));
    }
    void TearDown() override {
        // Some tests end with a FailingProtector installed; this keeps it from reaching tests
        // outside the fixture.
        set_secret_protector(previous_protector);
        ::unsetenv("ZIRV_API_BASE");
    }

    fs::path file() const { return home.path() / ".zirv" / "account.json"; }

    void write_account(const std::string& text) {
        // The folder is made here and not in SetUp, because
        // FirstUseWithoutFileIsSignedOutAndWritesNothing has to start without it.
        fs::create_directories(file().parent_path());
        test::write_file(file(), text);
    }

    // Signs in through the fake service so that store and file hold a known account.
    void sign_in(AccountStore& store, const std::string& email, const std::string& token) {
        // The values are pasted into the JSON unescaped, so they must hold no quote, backslash or
        // control character. The reply stays in `next` afterwards: a test that goes on to another
        // kind of request has to set its own.
        next = test::reply(200, R"({"token":")" + token + R"(","email":")" + email + R"("})");
        auto r = account_login(store, email, "pw");
        // An ASSERT inside a helper leaves only the helper, so the calling test goes on after a
        // failure here.
        ASSERT_TRUE(r.ok()) << r.error();
    }

    TempFolder home;
    std::mutex reply_mutex;
    // A 500 until a test sets something else, so an unplanned request shows up as a service
    // failure.
    FakeReply next = test::reply(500, "");
    // Declared after the members its handler uses: they are built before the server can answer,
    // and they outlive it because members are destroyed in reverse order.
    FakeHttpServer server{[this](const FakeRequest&) {
        std::lock_guard lock(reply_mutex);
        return next;
    }};
    std::shared_ptr<SecretProtector> previous_protector;
};

// A malformed record costs the whole account: {"email":5} loads as a default Account. A token that
// cannot be decoded costs only the token, so "enc:v1:zz" still gives a signed-in a@b verified at
// 9. Missing keys take their defaults, unknown keys are skipped, and a token without the enc:v1:
// prefix is taken as it stands. Bytes that are not UTF-8 are handled silently, unlike a syntax
// error.
TEST_F(AccountTest, AccountFilesLoadAsTheirRecordsOrAsSignedOut) {
    // Protected under the fixture's in-memory key, which is still installed when the loop loads
    // the row, so the row gets tok-1 back.
    const std::string protected_token = *protect_secret("tok-1");
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        Account expected;
        std::string stderr_contains;  // empty: nothing on standard error
    } cases[] = {
        {"no file", std::nullopt, {}, ""},
        {"full", R"({"logged_in":true,"email":"a@b","token":")" + protected_token + R"(","last_verified":17})",
         {true, "a@b", "tok-1", 17}, ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"logged_in\":true,\"email\":\"a@b\"}", {true, "a@b", "", 0}, ""},
        {"partial, other order, unknown key", R"( {"extra":[1,{}],"last_verified":5,"logged_in":true} )",
         {true, "", "", 5}, ""},
        {"plain token kept", R"({"logged_in":true,"token":"plain-tok"})", {true, "", "plain-tok", 0}, ""},
        {"undecodable token", R"({"logged_in":true,"email":"a@b","token":"enc:v1:zz","last_verified":9})",
         {true, "a@b", "", 9}, "[secret] "},
        {"not UTF-8", "{\"email\":\"\xff\"}", {}, ""},
        {"syntax error", R"({"logged_in":tru)", {}, "[account] 読み込み失敗（未ログイン扱い）: "},
        {"text for a bool", R"({"logged_in":"yes"})", {},
         "[account] 読み込み失敗（未ログイン扱い）: invalid type: string \"yes\", expected a boolean"},
        {"duplicate key", R"({"email":"a","email":"b"})", {},
         "[account] 読み込み失敗（未ログイン扱い）: duplicate field `email`"},
        {"negative time", R"({"last_verified":-1})", {}, "[account] 読み込み失敗（未ログイン扱い）: "},
        {"fractional time", R"({"last_verified":1.5})", {}, "[account] 読み込み失敗（未ログイン扱い）: "},
        {"number for a text", R"({"email":5})", {}, "[account] 読み込み失敗（未ログイン扱い）: "},
        {"trailing text", R"({"logged_in":true} x)", {}, "[account] 読み込み失敗（未ログイン扱い）: "},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Drops the preceding row's file, so that a row without content really runs with no file.
        fs::remove(file(), ec);
        if (c.content) write_account(*c.content);
        ConsoleCapture errs(STDERR_FILENO);
        Account a = load_account(file());
        // Read before the comparisons, so that only what load_account wrote is judged.
        const std::string text = errs.text();
        EXPECT_EQ(a, c.expected) << c.name;
        if (c.stderr_contains.empty()) {
            EXPECT_EQ(text, "") << c.name;
        } else {
            EXPECT_NE(text.find(c.stderr_contains), std::string::npos) << c.name << ": " << text;
            // Exactly one line break: a failure has to be reported once, on a single line, even
            // when the parser's own text is part of it.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
        }
    }
}

TEST_F(AccountTest, ASpecialFileIsAnUnreadableFileNeverAWait) {
    // An unreadable account.json: signed out, silently, at once. The page's get_account
    // (the first use of the store) answers; a sign-in then puts a file in a FIFO's place.
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        // Removes what the preceding kind left at the path; a planted folder would otherwise stand
        // in the way of the next kind.
        fs::remove_all(file().parent_path());
        test::plant(file(), kind);

        // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would
        // hang the test run. answer_within turns such a wait into an empty result, which the
        // ASSERT then names.
        auto loaded = test::answer_within(
            [&] {
                ConsoleCapture errs(STDERR_FILENO);
                Account a = load_account(file());
                return std::make_pair(a, errs.text());
            },
            {file()});
        ASSERT_TRUE(loaded) << "load_account waited on the " << test::special_name(kind);
        EXPECT_EQ(loaded->first, Account{});
        EXPECT_EQ(loaded->second, "");

        // A new store has loaded nothing yet, so it is this snapshot that meets the special file.
        AccountStore store([this] { return file(); });
        auto reply = test::answer_within([&] { return account_json(store.snapshot()); }, {file()});
        ASSERT_TRUE(reply) << "the account page's first question waited on the " << test::special_name(kind);
        EXPECT_EQ(*reply, R"({"logged_in":false,"email":"","last_verified":0})");
        // Only the FIFO goes on to a sign-in, after which the path must hold an ordinary record
        // that reads back in full.
        if (kind == test::Special::fifo) {
            sign_in(store, "a@b", "tok");
            // last_verified is the moment of the sign-in, so the expected record borrows it from
            // the store.
            EXPECT_EQ(load_account(file()), (Account{true, "a@b", "tok", store.snapshot().last_verified}));
        }
    }
}

// An account.json larger than any account file is a damaged one: signed out with the line that
// says so, at once (it is never read whole); the page's first question answers.
TEST_F(AccountTest, AHugeFileIsDamagedAndNeverReadWhole) {
    test::plant_huge(file());
    auto loaded = test::answer_within([&] {
        ConsoleCapture errs(STDERR_FILENO);
        Account a = load_account(file());
        return std::make_pair(a, errs.text());
    });
    ASSERT_TRUE(loaded) << "load_account did not answer for a 2 GiB file";
    EXPECT_EQ(loaded->first, Account{});
    // The limit is 16 MiB (16 * 1024 * 1024 = 16777216). Unlike a FIFO or a folder, an oversized
    // file does get its line.
    EXPECT_EQ(loaded->second, "[account] 読み込み失敗（未ログイン扱い）: file larger than 16777216 bytes\n");
    // Reading the file whole would need at least kHugeFileSize in memory; half of that leaves
    // ample room for what the process uses anyway.
    EXPECT_LT(test::peak_resident_bytes(), test::kHugeFileSize / 2) << "the file was read whole";

    AccountStore store([this] { return file(); });
    // The store's own first load reports the file again; the capture keeps that line out of the
    // test output.
    auto reply = test::answer_within([&] {
        ConsoleCapture errs(STDERR_FILENO);
        return account_json(store.snapshot());
    });
    ASSERT_TRUE(reply) << "the account page's first question did not answer";
    EXPECT_EQ(*reply, R"({"logged_in":false,"email":"","last_verified":0})");
}

// Pins the file byte for byte apart from the protected token, which is not predictable: key order,
// two-space indent and no line feed at the end. The record must also load back to the same values,
// which shows that the protected text is complete.
TEST_F(AccountTest, SaveWritesPrettyRecordWithProtectedTokenForTheUserOnly) {
    save_account(file(), {true, "a@b", "tok-1", 1700000000});
    const std::string text = read_file(file());
    const std::string prefix = "{\n  \"logged_in\": true,\n  \"email\": \"a@b\",\n  \"token\": \"enc:v1:";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The text after "enc:v1:" is skipped by looking for the next quote, so the rest of the file
    // can be compared exactly.
    const size_t token_end = text.find('"', prefix.size());
    EXPECT_EQ(text.substr(token_end), "\",\n  \"last_verified\": 1700000000\n}");
    EXPECT_EQ(text.find("tok-1"), std::string::npos);
    EXPECT_EQ(load_account(file()), (Account{true, "a@b", "tok-1", 1700000000}));

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No helper file may remain next to the record once the save is done.
    EXPECT_EQ(test::folder_names(file().parent_path()), std::vector<std::string>{"account.json"});
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the application folder made for the file is the user's only";

    // An empty token stays empty.
    save_account(file(), {});
    // An empty token is written as "" and not as a protected empty text, so a signed-out record
    // has no need of the key store.
    EXPECT_EQ(read_file(file()),
              "{\n  \"logged_in\": false,\n  \"email\": \"\",\n  \"token\": \"\",\n  \"last_verified\": 0\n}");
}

// Two ways for a save to fail: the token cannot be protected, or the file cannot be written.
// save_account returns nothing to the test, so standard error and the file are the only evidence.
TEST_F(AccountTest, SaveFailuresAreLoggedAndNeverWriteTheTokenInClear) {
    save_account(file(), {true, "old@b", "old", 1});
    const std::string before = read_file(file());

    set_secret_protector(std::make_shared<FailingProtector>());
    {
        ConsoleCapture errs(STDERR_FILENO);
        save_account(file(), {true, "new@b", "secret-token", 2});
        // The protector's line comes first with the cause, then the save's own line. The exact
        // comparison also shows that secret-token does not leak into the log.
        EXPECT_EQ(errs.text(), "[secret] 暗号化できませんでした: no key store\n[account] 保存失敗: CryptProtectData が失敗\n");
    }
    // The old record survives whole: a token that cannot be protected stops the save before the
    // file is touched, rather than leaving an empty or plain token in it.
    EXPECT_EQ(read_file(file()), before);

    // A regular file where the parent folder should be makes the path impossible to create,
    // whatever rights the test runs with.
    test::write_file(home / "not-a-folder", "x");
    // A working protector again, so that the failure below can only come from the file system.
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>()));
    ConsoleCapture errs(STDERR_FILENO);
    save_account(home / "not-a-folder" / "account.json", {true, "a", "t", 1});
    // Only the start is fixed; the rest is the reason for the failed write.
    EXPECT_EQ(errs.text().rfind("[account] 保存失敗: ", 0), 0u);
}

// Constructing the store and asking it for a snapshot must leave the disk alone: not even the
// .zirv folder may appear.
TEST_F(AccountTest, FirstUseWithoutFileIsSignedOutAndWritesNothing) {
    AccountStore store([this] { return file(); });
    ConsoleCapture errs(STDERR_FILENO);
    EXPECT_EQ(account_json(store.snapshot()), R"({"logged_in":false,"email":"","last_verified":0})");
    EXPECT_EQ(errs.text(), "");
    EXPECT_FALSE(fs::exists(home / ".zirv"));
}

TEST_F(AccountTest, TheFileIsReadOnceAndRepliesNeverCarryTheToken) {
    write_account(R"({"logged_in":true,"email":"a@b","token":"tok","last_verified":3})");
    AccountStore store([this] { return file(); });
    EXPECT_EQ(account_json(store.snapshot()), R"({"logged_in":true,"email":"a@b","last_verified":3})");
    // Changes the file behind the store's back. The snapshot below still gives the first content,
    // since the store loads once and then answers from memory.
    write_account(R"({"logged_in":false})");
    EXPECT_EQ(store.snapshot(), (Account{true, "a@b", "tok", 3}));
}

// The damaged file serves as a load counter: each load of it writes one line, so a single line
// from eight threads means a single load.
TEST_F(AccountTest, ConcurrentFirstUsersShareOneLoad) {
    write_account(R"({"logged_in":"damaged"})");
    AccountStore store([this] { return file(); });
    std::optional<ConsoleCapture> errs(std::in_place, STDERR_FILENO);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<Account> seen(8);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = store.snapshot(); });
    for (auto& t : threads) t.join();
    const std::string text = errs->text();
    // Ends the capture before the checks, so that their reports are not swallowed.
    errs.reset();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    for (const auto& a : seen) EXPECT_EQ(a, Account{});
}

TEST_F(AccountTest, ProcessWideCommandsUseTheApplicationFolder) {
    // Written before the first get_account(), because a store reads its file on first use and
    // keeps the result.
    write_account(R"({"logged_in":true,"email":"a@b","token":"tok","last_verified":3})");
    EXPECT_EQ(account_path(), file());
    EXPECT_EQ(get_account(), R"({"logged_in":true,"email":"a@b","last_verified":3})");
    account_logout();
    EXPECT_FALSE(fs::exists(file()));
    // After account_logout() the answer comes from the signed-out state, although this process had
    // already loaded a signed-in record.
    EXPECT_EQ(get_account(), R"({"logged_in":false,"email":"","last_verified":0})");
}

TEST_F(AccountTest, LogoutDeletesTheFileAlsoWhenAlreadySignedOut) {
    AccountStore store([this] { return file(); });
    sign_in(store, "a@b", "tok");
    ASSERT_TRUE(fs::exists(file()));
    store.logout();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(store.snapshot(), Account{});
    // The second sign-out finds no file; it must neither fail nor write a signed-out record in its
    // place.
    store.logout();
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(file().parent_path()));  // the save before the deletion made the folder
}

// A token that could not be read for want of the key store stays in the file through later saves
// of the same account and reads again once the store is back; sign-out still gives it up.
TEST_F(AccountTest, TokenTheKeyStoreCouldNotReadIsKeptUntilReplaced) {
    // Kept in a variable because the same protector, with the same key, is installed again further
    // down to read the token it wrote.
    auto keys = std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>());
    set_secret_protector(keys);
    save_account(file(), {true, "a@b", "tok-kept", 7});
    const std::string before = read_file(file());

    set_secret_protector(std::make_shared<FailingProtector>());
    {
        AccountStore store([this] { return file(); });
        ConsoleCapture errs(STDERR_FILENO);
        // The account still counts as signed in; only its token is empty for now.
        EXPECT_EQ(store.snapshot(), (Account{true, "a@b", "", 7}));
        EXPECT_EQ(errs.text(), "[secret] キーリングを使えないため読めませんでした（保存済みの値はそのまま残します）: "
                               "no key store\n");
        // The record passed in carries an empty token, yet the save must not write it over the
        // protected one. The byte comparison below shows that the file kept its token.
        store.replace(store.snapshot());  // the same signed-in record, saved again
        EXPECT_EQ(read_file(file()), before);
    }
    set_secret_protector(keys);
    EXPECT_EQ(load_account(file()), (Account{true, "a@b", "tok-kept", 7}));

    // A new sign-in replaces it; with the key store gone that save fails and the file stays.
    set_secret_protector(std::make_shared<FailingProtector>());
    {
        // A second store that has loaded nothing: replace is its first use, with a real token that
        // the failing protector cannot protect.
        AccountStore store([this] { return file(); });
        ConsoleCapture errs(STDERR_FILENO);
        store.replace({true, "new@b", "tok-new", 8});
        // Searched for rather than compared whole, because the protector writes a line of its own
        // as well.
        EXPECT_NE(errs.text().find("[account] 保存失敗: CryptProtectData が失敗"), std::string::npos) << errs.text();
        EXPECT_EQ(read_file(file()), before);
        // Signing out needs no key, so it deletes the file even while the stored token cannot be
        // read.
        store.logout();
        EXPECT_FALSE(fs::exists(file()));
    }
}

// A sign-in sets the token whatever the file held: one that brings no token leaves none, not the
// earlier sign-in's token that the locked key store could not read.
TEST_F(AccountTest, SignInReplacesATokenTheKeyStoreCouldNotRead) {
    save_account(file(), {true, "old@b", "tok-old", 7});
    set_secret_protector(std::make_shared<FailingProtector>());
    AccountStore store([this] { return file(); });
    {
        // Loads the old record first, so the store has met the unreadable token before the
        // sign-in; the capture takes the line this writes.
        ConsoleCapture errs(STDERR_FILENO);
        ASSERT_EQ(store.snapshot().token, "");
    }
    // An empty token needs no protecting, so this save succeeds although the key store is still
    // failing.
    sign_in(store, "new@b", "");
    // Parsed straight from the file: load_account would show an empty token even if the old
    // protected one were still there, because the protector cannot read it.
    const auto saved = nlohmann::json::parse(read_file(file()));
    EXPECT_EQ(saved["email"], "new@b");
    EXPECT_EQ(saved["token"], "");
}

// An override is used as it stands, trailing slash and empty text included; only an absent
// variable or one that is not UTF-8 falls back to the built-in origin. That origin must not end in
// a slash, since request paths begin with one and are appended to it directly.
TEST(AccountBase, EnvironmentOverridesTheBuiltInOrigin) {
    const std::string built_in = built_in_api_base();
    EXPECT_EQ(built_in.rfind("https://", 0), 0u);
    EXPECT_NE(built_in.back(), '/');
    struct Case {
        std::optional<std::string> env;
        std::string expected;
    } cases[] = {
        {std::nullopt, built_in},
        {"", ""},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://\xff", built_in},
    };
    for (const auto& c : cases) {
        if (c.env) ::setenv("ZIRV_API_BASE", c.env->c_str(), 1);
        else ::unsetenv("ZIRV_API_BASE");
        EXPECT_EQ(api_base(), c.expected);
    }
    ::unsetenv("ZIRV_API_BASE");
}

TEST_F(AccountTest, SignInSendsTheCredentialsAndStoresTheServiceReply) {
    AccountStore store([this] { return file(); });
    next = test::reply(200, R"({"email":"Me@Example.com","extra":[1],"token":"tok-9"})");
    const size_t events_before = recent_events_snapshot().size();
    // The clock is read on both sides of the call, so last_verified can be checked as a range
    // instead of an exact second.
    const uint64_t t0 = now_unix();
    auto r = account_login(store, " me@example.com", "p\"w\\ス");
    const uint64_t t1 = now_unix();
    ASSERT_TRUE(r.ok()) << r.error();

    ASSERT_EQ(server.request_count(), 1u);
    const FakeRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/auth/login");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), "ZIRV/" + std::string(app_version()));
    EXPECT_EQ(req.header("Authorization"), std::nullopt);
    EXPECT_EQ(req.body, R"({"email":" me@example.com","password":"p\"w\\ス"})");

    Account a = store.snapshot();
    EXPECT_TRUE(a.logged_in);
    EXPECT_EQ(a.email, "Me@Example.com");
    EXPECT_EQ(a.token, "tok-9");
    EXPECT_GE(a.last_verified, t0);
    EXPECT_LE(a.last_verified, t1);
    // The reply to the page is built from the stored account and leaves the token out.
    EXPECT_EQ(*r, R"({"logged_in":true,"email":"Me@Example.com","last_verified":)" +
                      std::to_string(a.last_verified) + "}");
    EXPECT_EQ(load_account(file()), a);
    EXPECT_EQ(read_file(file()).find("tok-9"), std::string::npos);

    auto events = recent_events_snapshot();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back(), "account: ログインしました");
}

// A refusal shows the service's `error` text if it is a string, even an empty one, and otherwise a
// fixed sentence. A success status without a usable token and email is an undecodable reply; a
// repeated `token` key counts as that too, and 201 is treated like 200.
TEST_F(AccountTest, RefusedOrUnreadableSignInChangesNothing) {
    AccountStore store([this] { return file(); });
    sign_in(store, "old@b", "old-tok");
    const Account before = store.snapshot();
    const std::string file_before = read_file(file());
    // Taken after sign_in, which adds an event of its own.
    const size_t events_before = recent_events_snapshot().size();

    const std::string undecodable = "応答を解釈できません: error decoding response body";
    struct Case {
        FakeReply reply;
        std::string expected;
    } cases[] = {
        {test::reply(401, R"({"error":"メールアドレスまたはパスワードが違います"})"),
         "メールアドレスまたはパスワードが違います"},
        {test::reply(400, R"({"code":1,"error":""})"), ""},
        {test::reply(401, ""), "ログインに失敗しました"},
        {test::reply(403, "Forbidden"), "ログインに失敗しました"},
        {test::reply(400, R"({"error":5})"), "ログインに失敗しました"},
        {test::reply(200, R"({"email":"x@y"})"), undecodable},
        {test::reply(200, R"({"token":"t"})"), undecodable},
        {test::reply(200, R"({"token":1,"email":"x@y"})"), undecodable},
        {test::reply(200, R"({"token":"t","token":"u","email":"x@y"})"), undecodable},
        {test::reply(201, "not json"), undecodable},
        {test::reply(200, ""), undecodable},
    };
    for (const auto& c : cases) {
        next = c.reply;
        std::optional<ConsoleCapture> outs(std::in_place, STDOUT_FILENO);
        std::optional<ConsoleCapture> errs(std::in_place, STDERR_FILENO);
        auto r = account_login(store, "new@b", "pw");
        // The failure travels only in the result; neither stream may carry a line about it.
        const std::string console = outs->text() + errs->text();
        outs.reset();
        errs.reset();
        ASSERT_FALSE(r.ok()) << c.expected;
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(console, "");
    }
    // Checked once after all rows: a single row that changed the store, the file or the events
    // would show here.
    EXPECT_EQ(store.snapshot(), before);
    EXPECT_EQ(read_file(file()), file_before);
    EXPECT_EQ(recent_events_snapshot().size(), events_before);
}

TEST_F(AccountTest, UnreachableServiceNamesTheRequestAddress) {
    AccountStore store([this] { return file(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    ::setenv("ZIRV_API_BASE", base.c_str(), 1);
    auto r = account_login(store, "a@b", "pw");
    ASSERT_FALSE(r.ok());
    // The whole request address is part of the text, so the user can see which server was tried.
    EXPECT_EQ(r.error(), "サーバーに接続できません: error sending request for url (" + base + "/api/auth/login)");

    ::setenv("ZIRV_API_BASE", "", 1);
    r = account_login(store, "a@b", "pw");
    ASSERT_FALSE(r.ok());
    // An empty base leaves only "/api/auth/login", which is no absolute URL. The attempt fails as
    // a connection error and does not fall back to the built-in origin.
    EXPECT_EQ(r.error().rfind("サーバーに接続できません: ", 0), 0u) << r.error();
    EXPECT_FALSE(store.snapshot().logged_in);
}

TEST_F(AccountTest, BaseWithTrailingSlashIsUsedUnchanged) {
    AccountStore store([this] { return file(); });
    ::setenv("ZIRV_API_BASE", server.url("/").c_str(), 1);
    sign_in(store, "a@b", "t");
    // The base ends in "/" and the path begins with one, so the target has two: nothing is
    // normalised.
    EXPECT_EQ(server.requests().back().target, "//api/auth/login");
}

// Records what the page asked the browser to open; refuses like the real opener when told to.
struct RecordingOpener {
    std::vector<std::string> opened;
    std::optional<std::string> refusal;
    // The returned function holds a pointer to this object, so the recorder must stay in place for
    // as long as the function may be called.
    UrlOpener fn() {
        return [this](std::string_view url) -> Status {
            // Recorded before the refusal is considered, so `opened` counts attempts and not
            // successes.
            opened.emplace_back(url);
            if (refusal) return err(*refusal);
            return {};
        };
    }
};

// Only a 2xx reply with a text `url` supplies the address. An error status opens the plain page
// and logs an event, even if its body holds a url; a 200 without a usable url opens the plain page
// with no event.
TEST_F(AccountTest, HandOffOpensTheServiceAddressOrFallsBackToThePlainPage) {
    const std::string plain = server.origin() + "/register";
    const std::string fallback_line = "account: 自動ログインURLを取得できず通常URLで開きます";
    struct Case {
        std::string name;
        FakeReply reply;
        std::string opened;
        bool logged;
    } cases[] = {
        {"address given", test::reply(200, R"({"url":"https://svc.example/h?one=1","x":2})"),
         "https://svc.example/h?one=1", false},
        {"refused", test::reply(401, R"({"url":"https://svc.example/h"})"), plain, true},
        {"server error", test::reply(500, ""), plain, true},
        {"empty body", test::reply(200, ""), plain, false},
        {"number url", test::reply(200, R"({"url":5})"), plain, false},
        {"array", test::reply(200, R"(["https://svc.example/h"])"), plain, false},
        {"not json", test::reply(200, "<html>"), plain, false},
    };
    AccountStore store([this] { return file(); });
    sign_in(store, "a@b", "tok-7");
    for (const auto& c : cases) {
        next = c.reply;
        const size_t requests_before = server.request_count();
        const size_t events_before = recent_events_snapshot().size();
        RecordingOpener opener;
        Status s = open_account_page(store, "/register", opener.fn());
        EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
        EXPECT_EQ(opener.opened, std::vector<std::string>{c.opened}) << c.name;

        // One request for each hand-off: a refusal or an odd reply is not retried.
        ASSERT_EQ(server.request_count(), requests_before + 1) << c.name;
        const FakeRequest req = server.requests().back();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/api/auth/handoff");
        EXPECT_EQ(req.header("Authorization"), "Bearer tok-7");
        EXPECT_EQ(req.header("Content-Type"), "application/json");
        EXPECT_EQ(req.header("User-Agent"), "ZIRV/" + std::string(app_version()));
        EXPECT_EQ(req.body, R"({"to":"/register"})");

        auto events = recent_events_snapshot();
        ASSERT_EQ(events.size(), events_before + (c.logged ? 1 : 0)) << c.name;
        if (c.logged) {
            EXPECT_EQ(events.back(), fallback_line);
        }
    }
    EXPECT_TRUE(store.snapshot().logged_in);  // a refused hand-off does not sign out
}

TEST_F(AccountTest, HandOffWithoutTokenOrServiceOpensThePlainPage) {
    AccountStore store([this] { return file(); });
    RecordingOpener opener;
    // Nobody is signed in, so there is no token to present; the plain page opens without asking
    // the service.
    ASSERT_TRUE(open_account_page(store, "/register", opener.fn()).ok());
    EXPECT_EQ(opener.opened, std::vector<std::string>{server.origin() + "/register"});
    EXPECT_EQ(server.request_count(), 0u);

    sign_in(store, "a@b", "tok");
    // The origin is changed after the sign-in, so a token exists but the hand-off request cannot
    // connect; the plain page is then built from the new origin, and one event is logged.
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    ::setenv("ZIRV_API_BASE", base.c_str(), 1);
    const size_t events_before = recent_events_snapshot().size();
    RecordingOpener second;
    ASSERT_TRUE(open_account_page(store, "/pricing", second.fn()).ok());
    EXPECT_EQ(second.opened, std::vector<std::string>{base + "/pricing"});
    EXPECT_EQ(recent_events_snapshot().size(), events_before + 1);
}

TEST_F(AccountTest, TokenWithLineBreakIsNeverSentAsAHeader) {
    // Inside the raw string \r\n is a JSON escape, so the loaded token holds a real carriage
    // return and line feed.
    write_account(R"({"logged_in":true,"token":"tok\r\nX-Injected: 1"})");
    AccountStore store([this] { return file(); });
    next = test::reply(200, R"({"url":"https://svc.example/h"})");
    const size_t events_before = recent_events_snapshot().size();
    RecordingOpener opener;
    ASSERT_TRUE(open_account_page(store, "/register", opener.fn()).ok());
    // The request fails before anything reaches the server. The url primed above is therefore not
    // used, and the outcome is the same as for a service that refused.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(opener.opened, std::vector<std::string>{server.origin() + "/register"});
    EXPECT_EQ(recent_events_snapshot().size(), events_before + 1);
}

// Once the opener has been called, its answer is final: the plain page is not tried as a second
// choice.
TEST_F(AccountTest, OpenerRefusalIsTheReplyWithoutSecondAttempt) {
    AccountStore store([this] { return file(); });
    sign_in(store, "a@b", "tok");
    next = test::reply(200, R"({"url":"http://svc.example/h"})");
    // The real opener refuses anything but https before starting a program.
    Status s = open_account_page(store, "/register", [](std::string_view url) { return open_url(url); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "開けないURLです: http://svc.example/h");

    RecordingOpener opener;
    opener.refusal = "ブラウザを開けません: No such file or directory";
    s = open_account_page(store, "/register", opener.fn());
    EXPECT_EQ(s.error(), "ブラウザを開けません: No such file or directory");
    // One attempt, although the plain page had not been tried yet.
    EXPECT_EQ(opener.opened.size(), 1u);
}

// The path is joined to the origin as text, so it has to begin with a slash. "@evil.example/x"
// would turn the origin into user information in front of another host, and ".evil.example" would
// run on from the origin's host and port.
TEST_F(AccountTest, PathThatIsNotAPathIsRefusedBeforeAnything) {
    AccountStore store([this] { return file(); });
    sign_in(store, "a@b", "tok");
    const size_t requests_before = server.request_count();
    for (std::string path : {"@evil.example/x", "", ".evil.example", "register"}) {
        RecordingOpener opener;
        Status s = open_account_page(store, path, opener.fn());
        ASSERT_FALSE(s.ok()) << path;
        EXPECT_EQ(s.error(), "開けないURLです: " + server.origin() + path);
        EXPECT_TRUE(opener.opened.empty());
    }
    // The refusal comes before the hand-off request, so the token is not sent for such a path.
    EXPECT_EQ(server.request_count(), requests_before);
}

}  // namespace
}  // namespace zirv
