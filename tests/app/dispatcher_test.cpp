// The command dispatcher: the name table, argument decoding (exact texts and which error wins),
// inline versus task commands and the reply forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/fake_app.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "history/history.h"
#include "secret/protector.h"
#include "util/version.h"

namespace fs = std::filesystem;
using namespace zirv;
using zirv::test::CapturedCall;
using zirv::test::FakeApp;

namespace {

// Every test runs with a private home: the history database and any settings file live there.
class PrivateHome : public ::testing::Environment {
public:
    void SetUp() override {
        // A writable array, since mkdtemp fills in the XXXXXX in place.
        char tmpl[] = "/tmp/zirv-app-test-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home = tmpl;
        unsetenv("USERPROFILE");
        // Must come before the database is opened, because its place is derived from the home
        // directory.
        setenv("HOME", home.c_str(), 1);
        open_history_db();
        ASSERT_NE(history_connection(), nullptr);
    }
    void TearDown() override { fs::remove_all(home); }
    // Static, so that tests can build the paths they expect from it without holding the
    // environment object.
    static inline fs::path home;
};
// Registered while the program's globals are set up, before main runs. GoogleTest takes ownership
// of the object, so it must not be deleted here; its SetUp runs once before the first test and its
// TearDown after the last.
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

// Returns the text of a failed call. It uses EXPECT because the fatal ASSERT forms need a function
// returning void. Parsing without exceptions turns broken JSON into a value that is no string, and
// the marked text returned then makes the caller's comparison fail with the reply in view.
std::string error_text(const CapturedCall& call) {
    EXPECT_TRUE(call.answered());
    EXPECT_FALSE(call.ok()) << call.json();
    auto v = nlohmann::json::parse(call.json(), nullptr, false);
    return v.is_string() ? v.get<std::string>() : "(not a JSON string) " + call.json();
}

// Gives each test its own app and state with default settings. The history database is shared by
// the whole program and is therefore emptied first. The settings file is not touched here: a test
// that makes one has to remove it.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = std::make_shared<AppState>(
            AppState{std::make_shared<SharedSettings>(), std::make_shared<RecorderState>()});
        state->settings->value = default_settings();
        // The app and the test hold the same state, so a test can prepare settings through its own
        // pointer and read there what a command changed.
        app.manage(state);
        ASSERT_TRUE(history_clear().ok());
    }

    // Dispatches and runs any task the call started.
    CapturedCall call(const std::string& command, const std::string& args = "{}") {
        CapturedCall c(command, args);
        // True means only that the name was known, not that the command succeeded. Running the
        // tasks right after lets callers treat task and inline commands alike: both have answered
        // when this returns.
        EXPECT_TRUE(dispatch_command(app, c.invoke)) << command;
        app.run_tasks();
        return c;
    }

    FakeApp app;
    std::shared_ptr<AppState> state;
};

}  // namespace

// Holds the table to the list written here, so a new command, or one moved between inline and
// task, needs its row changed too. The size is compared first, because the loop visits only names
// the table has and would not notice one that is gone.
TEST(CommandTable, NamesAndWhereTheyRun) {
    const std::map<std::string, CommandRuns> expected{
        {"get_settings", CommandRuns::inline_body},     {"update_settings", CommandRuns::inline_body},
        {"history_list", CommandRuns::inline_body},     {"history_delete", CommandRuns::inline_body},
        {"history_clear", CommandRuns::inline_body},    {"history_export_csv", CommandRuns::inline_body},
        {"get_diagnostics", CommandRuns::inline_body},  {"app_version", CommandRuns::inline_body},
        {"tray_host_present", CommandRuns::inline_body},
        {"open_url", CommandRuns::inline_body},         {"setup_status", CommandRuns::inline_body},
        {"model_catalog", CommandRuns::inline_body},    {"ai_test", CommandRuns::task},
        {"account_login", CommandRuns::task},           {"account_logout", CommandRuns::inline_body},
        {"get_account", CommandRuns::inline_body},      {"open_account_page", CommandRuns::task},
        {"submit_report", CommandRuns::task},           {"download_engine", CommandRuns::task},
        {"download_model", CommandRuns::task},
    };
    ASSERT_EQ(command_table().size(), expected.size());
    for (const auto& command : command_table()) {
        auto it = expected.find(std::string(command.name));
        ASSERT_NE(it, expected.end()) << command.name;
        EXPECT_EQ(command.runs, it->second) << command.name;
        const CommandSpec* found = find_command(command.name);
        ASSERT_NE(found, nullptr) << command.name;
        EXPECT_EQ(found->name, command.name);
        // The names listed above run from 7 characters (ai_test) to 18 (history_export_csv). The
        // two constants must enclose that range, also after a longer or shorter name is added.
        EXPECT_GE(command.name.size(), kShortestCommandName);
        EXPECT_LE(command.name.size(), kLongestCommandName);
    }
}

// The names are near misses: other case, a blank at either end, a letter too few or too many.
// "ai_tes" is one shorter than the shortest command and "history_export_csvx" one longer than the
// longest. For each, dispatch_command returns false and must leave the call unanswered, so that
// its caller can still handle it.
TEST(CommandTable, UnknownNamesAreLeftToTheFramework) {
    FakeApp app;
    for (const char* name : {"History_list", "history_lis", "history_list ", " history_list", "HISTORY_LIST",
                             "", "ai_tes", "history_export_csvx", "history_export_cs", "plugin:app|version",
                             "app-version"}) {
        CapturedCall c(name, "{}");
        EXPECT_EQ(find_command(name), nullptr) << name;
        EXPECT_FALSE(dispatch_command(app, c.invoke)) << name;
        EXPECT_FALSE(c.answered()) << name;
        EXPECT_TRUE(app.tasks.empty());
    }
    // A name with an embedded NUL is compared by its bytes, not cut at the NUL.
    std::string with_nul("app_version\0", 12);
    // The explicit length of 12 keeps the NUL behind the 11 characters of app_version. Built
    // without it, the string would end there and name a real command.
    EXPECT_EQ(find_command(with_nul), nullptr);
    CapturedCall c(with_nul, "{}");
    EXPECT_FALSE(dispatch_command(app, c.invoke));
}

// args is the JSON text the page would send, and error is the complete message expected back, not
// just its beginning.
struct ArgCase {
    std::string command;
    std::string args;
    std::string error;
};

// Built on the fixture, so every row runs as a test of its own with a fresh app and an emptied
// history.
class ArgumentErrors : public DispatcherTest, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(ArgumentErrors, AnswerTheArgumentErrorAndDoNotRunTheBody) {
    const ArgCase& c = GetParam();
    // Goes through call, which also runs queued tasks, so rows for task commands such as
    // submit_report get their answer too.
    auto reply = call(c.command, c.args);
    EXPECT_EQ(error_text(reply), c.error);
}

// A report with all four fields in place. Rows that use it get past the report, so the error comes
// from the stamp or createdAt beside it.
constexpr char kFullReport[] = R"({"message":"m","steps":"s","email":"","include_diagnostics":false})";

// Arguments are decoded in a fixed order and the first failure is the answer. For account_login,
// {"password":5} reports the missing email and not the wrong password; submit_report takes report,
// then stamp, then createdAt. An absent key gives "missing required key", a key with the wrong
// type gives "invalid type", and a null where a string is due counts as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, ArgumentErrors,
    ::testing::Values(
        ArgCase{"history_delete", "{}",
                "invalid args `id` for command `history_delete`: command history_delete missing required key id"},
        ArgCase{"history_delete", R"({"id":"1"})",
                "invalid args `id` for command `history_delete`: invalid type: string \"1\", expected i64"},
        ArgCase{"history_delete", R"({"id":1.5})",
                "invalid args `id` for command `history_delete`: invalid type: floating point `1.5`, expected i64"},
        // query is decoded before limit, so a missing query wins over a bad limit.
        ArgCase{"history_list", R"({"limit":"x"})",
                "invalid args `query` for command `history_list`: command history_list missing required key query"},
        ArgCase{"history_list", R"({"query":"","limit":"x"})",
                "invalid args `limit` for command `history_list`: invalid type: string \"x\", expected i64"},
        ArgCase{"history_list", R"({"query":5})",
                "invalid args `query` for command `history_list`: invalid type: integer `5`, expected a string"},
        ArgCase{"history_export_csv", R"({"stamp":5})",
                "invalid args `query` for command `history_export_csv`: command history_export_csv missing required key query"},
        ArgCase{"history_export_csv", R"({"query":""})",
                "invalid args `stamp` for command `history_export_csv`: command history_export_csv missing required key stamp"},
        ArgCase{"open_url", R"({"url":null})",
                "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
        ArgCase{"update_settings", "{}",
                "invalid args `settings` for command `update_settings`: command update_settings missing required key settings"},
        ArgCase{"account_login", R"({"password":5})",
                "invalid args `email` for command `account_login`: command account_login missing required key email"},
        ArgCase{"account_login", R"({"email":"a@b"})",
                "invalid args `password` for command `account_login`: command account_login missing required key password"},
        ArgCase{"open_account_page", "{}",
                "invalid args `path` for command `open_account_page`: command open_account_page missing required key path"},
        ArgCase{"submit_report", R"({"stamp":"s","createdAt":"c"})",
                "invalid args `report` for command `submit_report`: command submit_report missing required key report"},
        ArgCase{"submit_report", R"({"report":{"message":"m","email":"","include_diagnostics":false},"stamp":"s","createdAt":"c"})",
                "invalid args `report` for command `submit_report`: missing field `steps`"},
        ArgCase{"submit_report", (std::string(R"({"report":)") + kFullReport + R"(,"createdAt":"c"})"),
                "invalid args `stamp` for command `submit_report`: command submit_report missing required key stamp"},
        ArgCase{"submit_report", (std::string(R"({"report":)") + kFullReport + R"(,"stamp":"s"})"),
                "invalid args `createdAt` for command `submit_report`: command submit_report missing required key createdAt"},
        ArgCase{"download_engine", R"({"gpu":"yes"})",
                "invalid args `gpu` for command `download_engine`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{"download_model", R"({"model":null})",
                "invalid args `model` for command `download_model`: invalid type: null, expected a string"},
        // Only the report refuses a key given twice inside it.
        ArgCase{"submit_report",
                R"({"report":{"message":"a","message":"b","steps":"","email":"","include_diagnostics":false},"stamp":"s","createdAt":"c"})",
                "invalid args `report` for command `submit_report`: duplicate field `message`"},
        // A repeated argument key takes its last value: here the one that fails.
        ArgCase{"history_delete", R"({"id":1,"id":"1"})",
                "invalid args `id` for command `history_delete`: invalid type: string \"1\", expected i64"},
        ArgCase{"update_settings", R"({"settings":{"hotkey":"F8","hotkey":null}})",
                "invalid args `settings` for command `update_settings`: invalid type: null, expected a string"},
        ArgCase{"submit_report", (std::string(R"({"report":{"message":"a","message":"b"},"report":)") + kFullReport +
                                  R"(,"stamp":"s","stamp":null,"createdAt":"c"})"),
                "invalid args `stamp` for command `submit_report`: invalid type: null, expected a string"}));

// Outside the report, a key given twice takes its last value at every level, as a plain parse of
// the page's text does: settings reach decoding with each key once.
TEST_F(DispatcherTest, ARepeatedKeyTakesItsLastValue) {
    // Two settings records in one call: the second wins, and inside it the second hotkey, so F11
    // is what counts.
    auto settings = call("update_settings",
                         R"({"settings":{"hotkey":"F8","ai":{"enabled":true,"presets":[{"id":"a","name":"n","prompt":"p","id":"b"}]},)"
                         R"("hotkey":"F9","ai":{"enabled":false,"active_preset":"b"}},"settings":{"hotkey":"F10","mode":"toggle","hotkey":"F11"}})");
    ASSERT_TRUE(settings.ok()) << settings.json();
    // Defaults plus the two fields of the last record. The whole value is compared to show that
    // the records are not merged: the presets and active_preset of the first one leave no trace.
    Settings expected = default_settings();
    expected.hotkey = "F11";
    expected.mode = "toggle";
    EXPECT_EQ(state->settings->value, expected);

    // Now the repeats lie deeper, inside one record. The last ai object is taken, and the id in
    // its preset goes from "a" to "b".
    auto inner = call("update_settings",
                      R"({"settings":{"hotkey":"F8","ai":{"enabled":true,"presets":[{"id":"a","name":"n","prompt":"p","id":"b"}]},)"
                      R"("hotkey":"F9","ai":{"presets":[{"id":"a","name":"n","prompt":"p","id":"b"}],"enabled":true}}})");
    ASSERT_TRUE(inner.ok()) << inner.json();
    EXPECT_EQ(state->settings->value.hotkey, "F9");
    EXPECT_TRUE(state->settings->value.ai.enabled);
    ASSERT_EQ(state->settings->value.ai.presets.size(), 1u);
    EXPECT_EQ(state->settings->value.ai.presets[0].id, "b");
    // The home directory is shared by all tests, and one of them expects that no settings file
    // exists.
    fs::remove(settings_path());

    ASSERT_TRUE(insert_history("消える", "").ok());
    ASSERT_TRUE(insert_history("残る", "").ok());
    auto rows = *list_history("", 10);
    ASSERT_EQ(rows.size(), 2u);
    // Rows come newest first, so rows[1] is the text inserted first, the one that is to disappear.
    const std::string gone = std::to_string(rows[1].id);
    // The first id is a text and would be refused if it were the one decoded; the number after it
    // makes the call succeed.
    auto deleted = call("history_delete", R"({"id":"x","id":)" + gone + "}");
    ASSERT_TRUE(deleted.ok()) << deleted.json();
    ASSERT_EQ(list_history("", 10)->size(), 1u);
    EXPECT_EQ(list_history("", 10)->front().text, "残る");

    ASSERT_TRUE(insert_history("三つ目", "").ok());
    // Two rows are stored at this point, so a single row in the reply shows that the last limit,
    // 1, was applied. In the second form the earlier values have the wrong type and must not be
    // looked at.
    for (const char* args : {R"({"query":"","limit":null,"limit":1})", R"({"query":5,"limit":"x","query":"","limit":1})"}) {
        auto listed = call("history_list", args);
        ASSERT_TRUE(listed.ok()) << args << " " << listed.json();
        EXPECT_EQ(nlohmann::json::parse(listed.json()).size(), 1u) << args;
    }
    // The other way round: the last value is null, which means no limit of 1, and both rows come
    // back.
    auto unlimited = call("history_list", R"({"query":"","limit":1,"limit":null})");
    ASSERT_TRUE(unlimited.ok()) << unlimited.json();
    EXPECT_EQ(nlohmann::json::parse(unlimited.json()).size(), 2u);
}

TEST_F(DispatcherTest, UpdateSettingsWithAWrongTypeChangesNothing) {
    auto reply = call("update_settings", R"({"settings":{"hotkey":5}})");
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // message and leaves its end open.
    EXPECT_EQ(error_text(reply).rfind("invalid args `settings` for command `update_settings`: invalid type: integer `5`", 0), 0u)
        << error_text(reply);
    EXPECT_EQ(state->settings->value, default_settings());
    // Decoding fails before anything is applied: the state stays as it was, no event goes out and
    // no file is written.
    EXPECT_TRUE(app.sink.events().empty());
    EXPECT_FALSE(fs::exists(settings_path()));
}

// Only the dispatcher sees whether the page's record held the API key: a record without it resets
// the key, also one the locked key store could not read; a record that sends back the empty text
// it was given keeps that key.
TEST_F(DispatcherTest, UpdateSettingsWithoutTheKeyClearsAKeyThatCouldNotBeRead) {
    struct LockedKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override { return err("the keyring \"Login\" is locked"); }
    };
    // The protector is global to the program. The call returns the one it replaces, which has to
    // be put back at the end or later tests would run with a locked key store.
    auto previous = set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>()));
    Settings start = default_settings();
    start.ai.api_key = "sk-保存済み";
    // Saved while a key is available, so the file now holds the API key in its encrypted form.
    ASSERT_TRUE(save_settings(start).ok());
    // Swapped only after saving. From here on the stored key can no longer be decrypted, as with a
    // keyring that is locked at the next start.
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<LockedKeys>()));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The key comes back empty in the loaded settings, while the encrypted text is still in the
    // file. What loading prints is captured and dropped.
    state->settings->value = load_settings();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    // Reads the file and not the state, because the key in memory is empty both when it could not
    // be read and when it was reset. Only the file tells the two apart.
    auto stored_key = [] {
        std::ifstream in(settings_path());
        auto v = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
        return v.is_object() ? v["ai"]["api_key"].get<std::string>() : std::string("(unreadable file)");
    };

    // Sends back exactly the record the page was given, with its empty api_key. The stored text
    // must still start with enc:v1: afterwards.
    auto same = call("update_settings", R"({"settings":)" + settings_json(state->settings->value) + "}");
    ASSERT_TRUE(same.ok()) << same.json();
    EXPECT_EQ(stored_key().rfind("enc:v1:", 0), 0u) << stored_key();

    // This record has an ai object but no api_key in it, which resets the key: the stored text
    // becomes empty.
    auto without = call("update_settings", R"({"settings":{"theme":"dark","ai":{"enabled":true}}})");
    ASSERT_TRUE(without.ok()) << without.json();
    EXPECT_EQ(stored_key(), "");
    EXPECT_EQ(state->settings->value.theme, "dark");
    set_secret_protector(previous);
    fs::remove(settings_path());
}

// With a key given twice, whether the record held the API key is judged from the occurrence that
// decoding takes, the last one at each level.
TEST_F(DispatcherTest, UpdateSettingsJudgesTheKeyFromTheOccurrenceItDecodes) {
    struct LockedKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override { return err("the keyring \"Login\" is locked"); }
    };
    // keeps_stored_key tells whether the encrypted key should survive the call. In the first row
    // api_key stands only in the record that is overridden, so the key is cleared; looking for it
    // anywhere in the text would wrongly keep it. The second row has the same two records in
    // reverse order and keeps the key. Rows three and four repeat this with two ai objects inside
    // one record.
    struct Case {
        const char* args;
        bool keeps_stored_key;
    } cases[] = {
        {R"({"settings":{"ai":{"api_key":""}},"settings":{"ai":{"enabled":false}}})", false},
        {R"({"settings":{"ai":{"enabled":false}},"settings":{"ai":{"api_key":""}}})", true},
        {R"({"settings":{"ai":{"api_key":""},"ai":{"enabled":false}}})", false},
        {R"({"settings":{"ai":{"enabled":false},"ai":{"api_key":""}}})", true},
        {R"({"settings":{"ai":{"api_key":"","api_key":""}}})", true},
    };
    // Kept from before the loop. The calls inside it drop their return value, which would only be
    // a protector made by the loop itself.
    auto previous = set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Settings start = default_settings();
        start.ai.api_key = "sk-保存済み";
        // The row before left the locked provider in place. A working one is needed again, or this
        // row's key could not be encrypted for saving.
        set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<MemoryKeyProvider>()));
        ASSERT_TRUE(save_settings(start).ok());
        set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<LockedKeys>()));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        state->settings->value = load_settings();
        ::testing::internal::GetCapturedStderr();
        ::testing::internal::GetCapturedStdout();

        auto reply = call("update_settings", c.args);
        ASSERT_TRUE(reply.ok()) << reply.json();
        std::ifstream in(settings_path());
        auto stored = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
        ASSERT_TRUE(stored.is_object());
        const std::string key = stored["ai"]["api_key"].get<std::string>();
        if (c.keeps_stored_key) EXPECT_EQ(key.rfind("enc:v1:", 0), 0u) << key;
        else EXPECT_EQ(key, "");
        // Lets the next row start without a file from this one.
        fs::remove(settings_path());
    }
    set_secret_protector(previous);
}

TEST_F(DispatcherTest, GetSettingsRepliesTheCompactRecordAndIgnoresAStateKey) {
    // A value other than the default, so a reply built from default settings instead of the
    // managed state would not match.
    state->settings->value.hotkey = "F8";
    // The state parameter is filled by the app and not from the page's arguments, so a key of that
    // name with a wrong type must not cause an error.
    for (const char* args : {"{}", R"({"state":5})"}) {
        auto reply = call("get_settings", args);
        ASSERT_TRUE(reply.ok()) << reply.json();
        EXPECT_EQ(reply.json(), settings_json(state->settings->value));
    }
}

TEST_F(DispatcherTest, AppVersionWhateverTheArguments) {
    // The command takes no arguments, so even a list or null in place of the argument object is
    // accepted.
    for (const char* args : {"{}", R"({"x":1})", "[]", "null"}) {
        auto reply = call("app_version", args);
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(reply.json(), "\"" + std::string(app_version()) + "\"");
    }
}

TEST_F(DispatcherTest, TrayHostPresentFollowsTheDesktopAtEachCall) {
    // Switches back and forth, so an answer remembered from the first call would fail in the
    // second round.
    for (bool present : {true, false, true}) {
        app.tray_host = present;
        auto reply = call("tray_host_present", R"({"x":1})");
        ASSERT_TRUE(reply.ok()) << reply.json();
        EXPECT_EQ(reply.json(), present ? "true" : "false");
    }
}

TEST_F(DispatcherTest, HistoryLimitMissingNullAndDefaultGiveTheSameRows) {
    ASSERT_TRUE(insert_history("一つ目", "app").ok());
    ASSERT_TRUE(insert_history("二つ目", "").ok());
    auto plain = call("history_list", R"({"query":""})");
    ASSERT_TRUE(plain.ok()) << plain.json();
    auto rows = nlohmann::json::parse(plain.json());
    ASSERT_EQ(rows.size(), 2u);
    // The row inserted last comes first.
    EXPECT_EQ(rows[0]["text"], "二つ目");
    // ordered_json keeps the keys in the order of the reply, and dump without an indent adds no
    // white space. The two texts are therefore equal only if the reply was compact already; the
    // plain json type would sort the keys.
    EXPECT_EQ(nlohmann::ordered_json::parse(plain.json()).dump(), plain.json()) << "compact reply";
    // A query of blanks selects the same rows as an empty one.
    for (const char* args : {R"({"query":"","limit":null})", R"({"query":"  ","limit":200})"}) {
        auto other = call("history_list", args);
        ASSERT_TRUE(other.ok()) << args;
        EXPECT_EQ(other.json(), plain.json()) << args;
    }
    auto one = call("history_list", R"({"query":"","limit":1})");
    EXPECT_EQ(nlohmann::json::parse(one.json()).size(), 1u);
}

TEST_F(DispatcherTest, HistoryDeleteWithATextIdDeletesNothing) {
    ASSERT_TRUE(insert_history("残る", "").ok());
    auto rows = *list_history("", 10);
    ASSERT_EQ(rows.size(), 1u);
    // Builds the id of the existing row in quotes, such as {"id":"7"}. If texts were converted to
    // numbers, this would delete a real row, which the count below would show.
    auto bad = call("history_delete", R"({"id":")" + std::to_string(rows[0].id) + R"("})");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(list_history("", 10)->size(), 1u);
    auto good = call("history_delete", R"({"id":)" + std::to_string(rows[0].id) + "}");
    ASSERT_TRUE(good.ok()) << good.json();
    // A command that has nothing to return answers with JSON null.
    EXPECT_EQ(good.json(), "null");
    EXPECT_TRUE(list_history("", 10)->empty());
}

TEST_F(DispatcherTest, HistoryExportRepliesThePathAsAJsonString) {
    ASSERT_TRUE(insert_history("行", "").ok());
    auto reply = call("history_export_csv", R"({"query":"","stamp":"2024-01-02_03-04-05"})");
    ASSERT_TRUE(reply.ok()) << reply.json();
    // Parsing takes off the quotes and undoes any JSON escapes, so the result can be used as a
    // path.
    auto path = nlohmann::json::parse(reply.json()).get<std::string>();
    EXPECT_TRUE(fs::exists(path)) << path;
    // The export has to land under the private home, where it is removed together with the
    // directory at the end of the run.
    EXPECT_EQ(fs::path(path).parent_path(), PrivateHome::home / ".zirv" / "exports");
}

// Signing out without an account is a success and not an error, and the account can still be
// queried afterwards.
TEST_F(DispatcherTest, AccountLogoutWhileSignedOutThenGetAccount) {
    auto out = call("account_logout");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.json(), "null");
    auto acc = call("get_account");
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(nlohmann::json::parse(acc.json())["logged_in"], false);
}

TEST_F(DispatcherTest, TaskCommandsAnswerOnlyWhenTheirTaskRuns) {
    // Dispatched directly, since call would run the task at once and hide the time in between. The
    // unknown model makes the task end with an error text instead of a download.
    CapturedCall task("download_model", R"({"model":"tiny-unknown"})");
    ASSERT_TRUE(dispatch_command(app, task.invoke));
    EXPECT_FALSE(task.answered()) << "a task never answers inside the dispatcher";
    ASSERT_EQ(app.tasks.size(), 1u);

    // An inline call made meanwhile is answered at once.
    CapturedCall inline_call("app_version", "{}");
    ASSERT_TRUE(dispatch_command(app, inline_call.invoke));
    EXPECT_TRUE(inline_call.ok());
    EXPECT_FALSE(task.answered());

    app.run_tasks();
    EXPECT_EQ(error_text(task), "未知のモデルです: tiny-unknown");
}

// The calls carry no arguments, yet the answer is the start error and not a missing key. So a task
// command's arguments are not decoded before its task is started, and a failed start has to be
// answered by the dispatcher itself, or the page would wait forever.
TEST_F(DispatcherTest, ATaskThatGetsNoThreadIsAnsweredWithTheSystemsError) {
    app.task_error = "Resource temporarily unavailable";
    for (const char* command : {"ai_test", "account_login", "download_model", "submit_report"}) {
        CapturedCall call(command, "{}");
        ASSERT_TRUE(dispatch_command(app, call.invoke)) << command;
        EXPECT_EQ(error_text(call), "処理を開始できません: Resource temporarily unavailable") << command;
    }
    EXPECT_TRUE(app.tasks.empty());
    // The program goes on: the next calls are served as usual.
    app.task_error.reset();
    // The same kind of call now reaches its body, so the earlier refusal left nothing behind that
    // blocks later tasks.
    auto later = call("download_model", R"({"model":"tiny-unknown"})");
    EXPECT_EQ(error_text(later), "未知のモデルです: tiny-unknown");
}

TEST_F(DispatcherTest, CommandsNeedingStateFailWhenNoneIsManaged) {
    // A separate app on which manage was never called; the one in the fixture already has its
    // state. The name is still known, so the dispatcher returns true and puts the failure into the
    // reply.
    FakeApp bare;
    CapturedCall c("get_settings", "{}");
    ASSERT_TRUE(dispatch_command(bare, c.invoke));
    EXPECT_EQ(error_text(c), "state not managed for field `state` on command `get_settings`");
}
