// The real program with a FIFO or a folder where it keeps one of its files:
// start-up, a second launch, the account page and the downloads all answer. A special file is an
// unreadable file there, never a wait: the settings are the defaults, the account is signed out,
// and a download whose part file is taken by one is refused with the downloader's text.
//
// Each row is one program run; so is each test after the table (2 GiB files in the place of the
// small ones, and a login entry that cannot be written). The deadlines are far above the usual times (a start takes a few
// seconds, the calls milliseconds): what fails here is a wait for good, not a slow answer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "config/settings.h"
#include "e2e/program.h"
#include "support/fake_http.h"
#include "support/special_files.h"

namespace fs = std::filesystem;
using namespace zirv;
using namespace zirv::test;

namespace {

constexpr auto kStartDeadline = 60s;
constexpr auto kCallDeadline = 30s;
constexpr char kSignedOut[] = R"({"logged_in":false,"email":"","last_verified":0})";
constexpr char kModelPart[] = ".zirv/models/ggml-base.part";
constexpr char kEnginePart[] = ".zirv/downloads/zirv-whisper-bin-linux-x64.part";

struct Row {
    const char* file;  // below the home folder
    Special kind;
};

// Shown in the test's own lines instead of the bytes of the row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.file << " (" << special_name(row.kind) << ")"; }

std::string row_name(const testing::TestParamInfo<Row>& info) {
    std::string name = fs::path(info.param.file).filename().string() + "_" + special_name(info.param.kind);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// A home of the test's own, kept across the row's launches and removed at the end.
struct Home {
    Home() {
        char tmpl[] = "/tmp/zirv-e2e-special-XXXXXX";
        path = ::mkdtemp(tmpl) ? tmpl : "";
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A page call through the program's bridge, given a deadline: a program that does not answer in
// time is ended (so that the call returns) and the call counts as unanswered.
std::optional<Result<std::string>> call_within(Program& p, std::string_view command, std::string_view args = "{}") {
    auto pending = std::async(std::launch::async, [&] { return p.invoke(command, args); });
    if (pending.wait_for(kCallDeadline) == std::future_status::ready) return pending.get();
    ::kill(p.process().pid(), SIGKILL);
    pending.wait();
    return std::nullopt;
}

std::string error_text(const Result<std::string>& reply) {
    if (reply.ok()) return "(answered " + *reply + ")";
    auto v = nlohmann::json::parse(reply.error(), nullptr, false);
    return v.is_string() ? v.get<std::string>() : reply.error();
}

class SpecialFile : public testing::TestWithParam<Row> {};

TEST_P(SpecialFile, StartUpSecondLaunchAccountPageAndDownloadsAnswer) {
    const Row row = GetParam();
    Home home;
    ASSERT_FALSE(home.path.empty());
    // The program's folders as it makes them (private): the downloads folder is used only so.
    for (const char* dir : {".zirv", ".zirv/models", ".zirv/downloads"}) {
        fs::create_directories(home.path / dir);
        ::chmod((home.path / dir).c_str(), 0700);
    }
    const fs::path special = home.path / row.file;
    plant(special, row.kind);

    // Model and engine archive, served at once; the engine's pin matches nothing (the engine
    // download answers either way, and only its part file matters here).
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target.find("/ggml-base.bin") != std::string::npos) return reply(200, "model bytes");
        if (r.target.find("/releases/download/") != std::string::npos) return reply(200, "not an archive");
        return reply(404, "no");
    });
    ProgramOptions options;
    options.home = home.path;
    options.env["ZIRV_TEST_MODEL_BASE"] = server.url("/models");
    options.env["ZIRV_TEST_RELEASE_HOST"] = server.url("");
    options.env["ZIRV_TEST_ENGINE_SHA256_CPU"] = std::string(64, '0');
    auto started = Program::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    Program& p = **started;

    // Start-up: the page loads and answers.
    ASSERT_TRUE(p.wait_page("main", kStartDeadline)) << "start-up did not finish: the program waits on "
                                                      << special;
    auto version = call_within(p, "app_version");
    ASSERT_TRUE(version && version->ok());
    const bool settings_row = fs::path(row.file).filename() == "settings.json";
    if (settings_row) {
        // An unreadable settings file gives the defaults, with no console line.
        auto settings = call_within(p, "get_settings");
        ASSERT_TRUE(settings && settings->ok());
        EXPECT_EQ(nlohmann::json::parse(**settings), nlohmann::json::parse(settings_json(default_settings())));
        EXPECT_EQ(p.process().out().count("[config]") + p.process().err().count("[config]"), 0u);
    }

    // A second launch hands over and ends with 0.
    auto second = p.launch_again({}, kCallDeadline);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->wait_exit(), 0);
    if (settings_row) {
        EXPECT_EQ((*second)->out().count("[config]") + (*second)->err().count("[config]"), 0u);
    }

    // The account page: signed out when account.json is not a file, silently.
    auto account = call_within(p, "get_account");
    ASSERT_TRUE(account) << "get_account did not answer";
    ASSERT_TRUE(account->ok()) << account->error();
    EXPECT_EQ(nlohmann::json::parse(**account, nullptr, false), nlohmann::json::parse(kSignedOut));
    EXPECT_EQ(p.process().err().count("[account]"), 0u);

    // The downloads answer; one whose part file is taken is refused.
    const std::string taken =
        std::string("ファイルを作れません: ") + std::strerror(row.kind == Special::fifo ? ENXIO : EISDIR);
    auto model = call_within(p, "download_model", R"({"model":"base"})");
    ASSERT_TRUE(model) << "download_model did not answer";
    if (std::string_view(row.file) == kModelPart) {
        EXPECT_EQ(error_text(*model), taken);
        EXPECT_FALSE(fs::exists(home.path / ".zirv/models/ggml-base.bin"));
        // The download did not stay claimed: asked again, it is refused the same way, not as busy.
        auto again = call_within(p, "download_model", R"({"model":"base"})");
        ASSERT_TRUE(again) << "the second download_model did not answer";
        EXPECT_EQ(error_text(*again), taken);
    } else {
        EXPECT_TRUE(model->ok()) << model->error();
    }
    auto engine = call_within(p, "download_engine", R"({"gpu":false})");
    ASSERT_TRUE(engine) << "download_engine did not answer";
    ASSERT_FALSE(engine->ok());
    if (std::string_view(row.file) == kEnginePart) {
        EXPECT_EQ(error_text(*engine), taken);
    } else {
        EXPECT_EQ(error_text(*engine), "エンジンのハッシュが一致しません: whisper-bin-linux-x64.zip");
    }

    // Still running and answering.
    auto after = call_within(p, "app_version");
    ASSERT_TRUE(after && after->ok());
    EXPECT_TRUE(p.process().running());
}

// A 2 GiB (sparse) settings.json, account.json and login entry at once: start-up, a second
// launch and the page answer in their usual time. The settings are the defaults with the line for
// a damaged file, the account is signed out with its line, and the entry (not wanted: start at
// login is off by default) is removed unread.
TEST(HugeFiles, StartUpSecondLaunchAndThePageAnswer) {
    Home home;
    ASSERT_FALSE(home.path.empty());
    fs::create_directories(home.path / ".zirv");
    ::chmod((home.path / ".zirv").c_str(), 0700);
    const fs::path entry = home.path / ".config/autostart/ZIRV.desktop";
    for (const fs::path& f : {home.path / ".zirv/settings.json", home.path / ".zirv/account.json", entry})
        plant_huge(f);
    ProgramOptions options;
    options.home = home.path;
    auto started = Program::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    Program& p = **started;
    ASSERT_TRUE(p.wait_page("main", kStartDeadline)) << "start-up did not finish with 2 GiB files";
    EXPECT_EQ(p.process().err().count("[config] 設定が壊れているため既定値を使います: file larger than 16777216 bytes"),
              1u);
    EXPECT_TRUE(p.wait_for_out("[autostart] 解除しました", kCallDeadline)) << "the huge entry was not removed";
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));

    auto settings = call_within(p, "get_settings");
    ASSERT_TRUE(settings && settings->ok());
    EXPECT_EQ(nlohmann::json::parse(**settings), nlohmann::json::parse(settings_json(default_settings())));
    auto account = call_within(p, "get_account");
    ASSERT_TRUE(account) << "get_account did not answer";
    ASSERT_TRUE(account->ok()) << account->error();
    EXPECT_EQ(nlohmann::json::parse(**account), nlohmann::json::parse(kSignedOut));
    EXPECT_EQ(p.process().err().count("[account] 読み込み失敗（未ログイン扱い）: file larger than 16777216 bytes"), 1u);

    auto second = p.launch_again({}, kCallDeadline);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->wait_exit(), 0);
}

// Turning start at login on when its entry cannot be written (a folder in its place) is refused
// through the page's command like a save that fails, with the failure's text; the setting stays
// off, and other settings still save.
TEST(LoginEntry, ThatCannotBeWrittenIsReportedToThePage) {
    Home home;
    ASSERT_FALSE(home.path.empty());
    const fs::path entry = home.path / ".config/autostart/ZIRV.desktop";
    plant(entry, Special::folder);
    ProgramOptions options;
    options.home = home.path;
    auto started = Program::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    Program& p = **started;
    ASSERT_TRUE(p.wait_page("main", kStartDeadline));

    nlohmann::json on = nlohmann::json::parse(settings_json(default_settings()));
    on["launch_at_login"] = true;
    auto reply = call_within(p, "update_settings", nlohmann::json{{"settings", on}}.dump());
    ASSERT_TRUE(reply) << "update_settings did not answer";
    ASSERT_FALSE(reply->ok()) << "turning start at login on answered " << **reply;
    EXPECT_EQ(error_text(*reply), "autostart: 変更に失敗 " + entry.string() + ": " + std::strerror(EISDIR));
    auto settings = call_within(p, "get_settings");
    ASSERT_TRUE(settings && settings->ok());
    EXPECT_EQ(nlohmann::json::parse(**settings).value("launch_at_login", true), false);
    EXPECT_TRUE(fs::is_directory(entry));

    nlohmann::json toggle = nlohmann::json::parse(settings_json(default_settings()));
    toggle["mode"] = "toggle";
    auto saved = call_within(p, "update_settings", nlohmann::json{{"settings", toggle}}.dump());
    ASSERT_TRUE(saved) << "update_settings did not answer";
    EXPECT_TRUE(saved->ok()) << saved->error();
}

INSTANTIATE_TEST_SUITE_P(Table, SpecialFile,
                         testing::Values(Row{".zirv/settings.json", Special::fifo},
                                         Row{".zirv/settings.json", Special::folder},
                                         Row{".zirv/account.json", Special::fifo},
                                         Row{".zirv/account.json", Special::folder},
                                         Row{kModelPart, Special::fifo}, Row{kModelPart, Special::folder},
                                         Row{kEnginePart, Special::fifo}, Row{kEnginePart, Special::folder},
                                         Row{".zirv/history.db", Special::fifo},
                                         Row{".zirv/history.db", Special::folder}),
                         row_name);

}  // namespace
