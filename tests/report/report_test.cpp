/*
 * Tests how a problem report is written to disk and sent, using a temporary home folder and a fake
 * service named by ZIRV_API_BASE. store_and_send_report puts the report in a JSON file under
 * .zirv/reports first and then posts it to /api/report; submit_report gathers the diagnostics
 * before doing so. That order matters throughout: a failed send still leaves a copy, and a failed
 * store keeps anything from being sent. The tests read the stored file, the recorded request,
 * stderr and the recent events. Those events are shared by the tests in the process, so checks
 * look at the change or the newest entry.
 */
#include "report/report.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audio/recorder_state.h"
#include "config/recent_events.h"
#include "config/shared_settings.h"
#include "history/temp_folder.h"
#include "json/reader.h"
#include "net/http.h"
#include "support/console_capture.h"
#include "support/fake_http.h"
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

// Constant values let the tests spell out the expected JSON in full. recent_events stays empty for
// a test to fill in.
Diagnostics fixed_diagnostics() {
    Diagnostics d;
    d.app_version = "0.1.2";
    d.os = "Linux 1 (kernel 2)";
    d.cpu = "unknown";
    d.memory_gb = 7;
    d.backend = "未設定";
    d.model = "small";
    d.language = "ja";
    d.microphone = "（未取得）";
    return d;
}

class ReportTest : public ::testing::Test {
protected:
    // submit_report is given no folder, so the home directory is redirected for it through the
    // environment; the send helper below passes the folder itself.
    void SetUp() override {
        ::setenv("USERPROFILE", home.path().c_str(), 1);
        ::setenv("ZIRV_API_BASE", server.origin().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("ZIRV_API_BASE"); }

    fs::path reports() const { return home.path() / ".zirv" / "reports"; }

    Result<std::string> send(const Report& r, std::string_view stamp = "20261217-050000",
                             const std::optional<Diagnostics>& d = std::nullopt) {
        return store_and_send_report(home.path() / ".zirv", r, stamp, "2026-12-17T05:00:00.123Z", d);
    }

    TempFolder home;
    std::mutex reply_mutex;
    // Declared before the server because the server's handler uses it and the mutex: members are
    // destroyed in reverse order, so the server goes first.
    FakeReply next = test::reply(200, "");
    FakeHttpServer server{[this](const FakeRequest&) {
        std::lock_guard lock(reply_mutex);
        return next;
    }};
};

TEST(ReportArgument, AllFourFieldsAreRequiredAndOtherKeysIgnored) {
    // An empty "steps" is accepted since the key is present; the second object lacks the key
    // altogether, and the error names it.
    auto ok = json::from_value<Report>(
        nlohmann::json{{"message", "m"}, {"steps", ""}, {"email", "e"}, {"include_diagnostics", true}, {"x", 1}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, (Report{"m", "", "e", true}));
    auto missing = json::from_value<Report>(nlohmann::json{{"message", "m"}, {"email", "e"}, {"include_diagnostics", false}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `steps`");
}

TEST_F(ReportTest, BlankMessageStoresAndSendsNothing) {
    // The third message mixes ideographic spaces (U+3000) with ASCII blanks, so the check for
    // blankness has to know more than ASCII.
    for (std::string message : {"", "   ", "\u3000 \t\n\u3000"}) {
        auto r = send({message, "steps", "", true}, "s", fixed_diagnostics());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "内容が空です");
    }
    // Even the folder must not appear, which shows that the message is checked before storage is
    // prepared.
    EXPECT_FALSE(fs::exists(reports()));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ReportTest, SentReportIsStoredInDeclaredOrderAndSentWithSortedKeys) {
    const size_t events_before = recent_events_snapshot().size();
    auto r = send({"  落ちました \"x\"  ", "1. 開く\n2. 押す", "me@example.com", false});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "送信しました。ありがとうございます。");

    EXPECT_EQ(read_file(reports() / "report-20261217-050000.json"),
              "{\n"
              "  \"kind\": \"bug_report\",\n"
              "  \"created_at\": \"2026-12-17T05:00:00.123Z\",\n"
              "  \"report\": {\n"
              "    \"message\": \"  落ちました \\\"x\\\"  \",\n"
              "    \"steps\": \"1. 開く\\n2. 押す\",\n"
              "    \"email\": \"me@example.com\",\n"
              "    \"include_diagnostics\": false\n"
              "  },\n"
              "  \"diagnostics\": null\n"
              "}");

    ASSERT_EQ(server.request_count(), 1u);
    const FakeRequest req = server.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/api/report");
    EXPECT_EQ(req.header("User-Agent"), "ZIRV/" + std::string(app_version()));
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Authorization"), std::nullopt);
    // The body is compact, has its keys sorted at each level and leaves out "kind", which only the
    // stored file carries.
    EXPECT_EQ(req.body,
              R"j({"created_at":"2026-12-17T05:00:00.123Z","diagnostics":null,"report":{"email":"me@example.com",)j"
              R"j("include_diagnostics":false,"message":"  落ちました \"x\"  ","steps":"1. 開く\n2. 押す"}})j");
    EXPECT_EQ(recent_events_snapshot().size(), events_before);
}

TEST_F(ReportTest, DiagnosticsKeepTheirOrderInTheFileAndAreSortedInTheBody) {
    Diagnostics d = fixed_diagnostics();
    d.recent_events = {"a: 1"};
    ASSERT_TRUE(send({"m", "", "", true}, "s", d).ok());
    const std::string file = read_file(reports() / "report-s.json");
    // The pattern runs up to the closing brace of the file, so it also fixes diagnostics as the
    // last member.
    EXPECT_NE(file.find("  \"diagnostics\": {\n"
                        "    \"app_version\": \"0.1.2\",\n"
                        "    \"os\": \"Linux 1 (kernel 2)\",\n"
                        "    \"cpu\": \"unknown\",\n"
                        "    \"memory_gb\": 7,\n"
                        "    \"backend\": \"未設定\",\n"
                        "    \"model\": \"small\",\n"
                        "    \"language\": \"ja\",\n"
                        "    \"microphone\": \"（未取得）\",\n"
                        "    \"recent_events\": [\n"
                        "      \"a: 1\"\n"
                        "    ]\n"
                        "  }\n}"),
              std::string::npos)
        << file;
    EXPECT_EQ(server.requests()[0].body,
              R"j({"created_at":"2026-12-17T05:00:00.123Z","diagnostics":{"app_version":"0.1.2","backend":"未設定",)j"
              R"j("cpu":"unknown","language":"ja","memory_gb":7,"microphone":"（未取得）","model":"small",)j"
              R"j("os":"Linux 1 (kernel 2)","recent_events":["a: 1"]},"report":{"email":"",)j"
              R"j("include_diagnostics":true,"message":"m","steps":""}})j");
}

TEST_F(ReportTest, FailedSendKeepsTheCopyAndSaysWhy) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port());
    // The expected reason is the service's own "error" text if the body is JSON and holds it as a
    // string. HTML, a number or a body over the cap fall back to the status line. The 418 case
    // shows that the phrase comes from the client's table and not from the "Teapot" the server
    // sent. A set base replaces the server's address.
    struct Case {
        std::string name;
        FakeReply reply;
        std::optional<std::string> base;
        std::string reason;
    } cases[] = {
        {"html 502", test::reply(502, "<html><body>Bad gateway</body></html>", {{"Content-Type", "text/html"}}),
         std::nullopt, "HTTP 502 Bad Gateway"},
        {"service text", test::reply(400, R"({"error":"メッセージが長すぎます","code":7})"), std::nullopt,
         "メッセージが長すぎます"},
        {"number error", test::reply(500, R"({"error":1})"), std::nullopt, "HTTP 500 Internal Server Error"},
        {"odd status", test::reply(418, "", {}, "Teapot"), std::nullopt, "HTTP 418 I'm a teapot"},
        {"error text in chunks", test::chunked_reply(400, {R"({"err)", R"(or":"分割)", R"(された"})"}), std::nullopt,
         "分割された"},
        {"error body over the cap", test::reply(504, R"({"error":"x")" + std::string(net::kMaxReplyBytes, ' ') + "}"),
         std::nullopt, "HTTP 504 Gateway Timeout"},
        {"unreachable", test::reply(200, ""), unreachable,
         "サーバーに接続できません: error sending request for url (" + unreachable + "/api/report)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        next = c.reply;
        ::setenv("ZIRV_API_BASE", c.base.value_or(server.origin()).c_str(), 1);
        // A stamp for each case, case1, case2 and so on, makes the file name in the error message
        // predictable.
        const std::string stamp = "case" + std::to_string(++n);
        // stderr is captured only around the call. The text is read before the capture ends, and
        // the capture ends before the assertions, so their messages reach the real stderr.
        std::optional<ConsoleCapture> errs(std::in_place, STDERR_FILENO);
        auto r = send({"m", "", "", false}, stamp);
        const std::string console = errs->text();
        errs.reset();

        const fs::path stored = reports() / ("report-" + stamp + ".json");
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), "送信できませんでした（" + c.reason + "）。内容は手元に保存しました: " + stored.string());
        EXPECT_TRUE(fs::is_regular_file(stored)) << c.name;
        EXPECT_EQ(console, "[report] 送信に失敗（手元には保存済み）: " + c.reason + "\n");
        EXPECT_EQ(recent_events_snapshot().back(), "report: 送信に失敗 " + c.reason);
    }
}

// A success status is the answer: a service that then never finishes its body does not hold the
// report until the 20-second limit. A request that started earlier and gets no answer at all is
// the yardstick: it must still be waiting for its limit when the report is done.
TEST_F(ReportTest, SuccessIsTakenFromTheStatusWithoutWaitingForTheBody) {
    std::atomic<int> seen{0};
    FakeHttpServer service([&](const FakeRequest&) {
        // The order of arrival decides the reply: the first request gets silence, the second a
        // success status with 5 of 100 announced bytes.
        if (++seen == 1) return FakeReply{{}, true};  // silent until the server stops
        return FakeReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ok\""}}, true};
    });
    ::setenv("ZIRV_API_BASE", service.origin().c_str(), 1);
    // Sent from another thread because it blocks. The loop after it waits until the service has
    // counted this request, so the silent reply surely goes to it and not to the second report.
    auto unanswered = std::async(std::launch::async, [&] { return send({"first", "", "", false}, "first"); });
    while (service.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto r = send({"second", "", "", false}, "second");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, kReportSent);
    // Waiting for zero seconds merely asks for the state: "timeout" means that the first request
    // is still pending.
    EXPECT_EQ(unanswered.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the report waited as long as a request that got no answer";

    // Has to come before get(), which would otherwise block until the request reached its own
    // limit.
    service.stop();  // ends the unanswered request
    EXPECT_FALSE(unanswered.get().ok());
}

TEST_F(ReportTest, StampsAreSanitisedAndNeverOverwriteAnEarlierReport) {
    // Characters unfit for a file name are dropped, so "../../etc/x" becomes "etcx" and cannot
    // leave the folder. A stamp with nothing left becomes "report", and 40 digits are cut to 32.
    struct Case {
        std::string stamp, file;
    } cases[] = {
        {"20261217-050000", "report-20261217-050000.json"},
        {"日本語 です", "report-report.json"},
        {std::string(40, '9'), "report-" + std::string(32, '9') + ".json"},
        {"../../etc/x", "report-etcx.json"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(send({"m " + c.stamp, "", "", false}, c.stamp).ok());
        EXPECT_TRUE(fs::is_regular_file(reports() / c.file)) << c.file;
    }
    // Same stamp again: both reports stay.
    ASSERT_TRUE(send({"second", "", "", false}, "20261217-050000").ok());
    // The suffix counts upwards from 2, so the third report with this stamp gets -3 while the
    // first keeps the plain name.
    ASSERT_TRUE(send({"third", "", "", false}, "20261217-050000").ok());
    EXPECT_NE(read_file(reports() / "report-20261217-050000.json").find("\"m 20261217-050000\""), std::string::npos);
    EXPECT_NE(read_file(reports() / "report-20261217-050000-2.json").find("\"second\""), std::string::npos);
    EXPECT_NE(read_file(reports() / "report-20261217-050000-3.json").find("\"third\""), std::string::npos);
    // Four files from the table and two repeats.
    EXPECT_EQ(test::folder_names(reports()).size(), 6u);  // no temporary file stays behind
}

// What the user wrote (and their address) is readable by the user only, also under the common
// umask 022; a folder the user opened up on purpose keeps its mode.
TEST_F(ReportTest, StoredCopiesAndTheFoldersMadeForThemAreTheUsersOnly) {
    // Under this mask, files made with the usual default modes would be 0644 and folders 0755, so
    // the stricter modes below must come from the code that stores the report. The mask belongs to
    // the whole process and is put back at the end.
    const mode_t old_umask = ::umask(022);
    auto mode_of = [](const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Keeps the permission bits and drops the file type that st_mode also holds.
        return st.st_mode & 07777;
    };
    ASSERT_TRUE(send({"first", "", "me@example.com", false}, "s1").ok());
    EXPECT_EQ(mode_of(home.path() / ".zirv"), 0700u);
    EXPECT_EQ(mode_of(reports()), 0700u);
    EXPECT_EQ(mode_of(reports() / "report-s1.json"), 0600u);

    // The folder now exists with a wider mode: it must not be tightened again, yet a new file
    // inside it still has to be 0600.
    ASSERT_EQ(::chmod(reports().c_str(), 0755), 0);
    ASSERT_TRUE(send({"second", "", "", false}, "s1").ok());
    EXPECT_EQ(mode_of(reports()), 0755u);
    EXPECT_EQ(mode_of(reports() / "report-s1-2.json"), 0600u);
    ::umask(old_umask);
}

TEST_F(ReportTest, UnusableReportsFolderStopsBeforeSending) {
    fs::create_directories(home.path() / ".zirv");
    // A plain file where the folder belongs makes creating the folder fail, whatever the user's
    // privileges.
    test::write_file(reports(), "a file");
    auto r = send({"m", "", "", false});
    ASSERT_FALSE(r.ok());
    // rfind with position 0 tests for a prefix; what follows it is left open.
    EXPECT_EQ(r.error().rfind("保存先の作成に失敗: ", 0), 0u) << r.error();
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ReportTest, CommandCollectsDiagnosticsBeforeItLogs) {
    SharedSettings settings;
    settings.value.model = "medium";
    settings.value.language = "en";
    RecorderState recorder;
    next = test::reply(503, "");
    std::optional<ConsoleCapture> quiet(std::in_place, STDERR_FILENO);
    // Both calls use the stamp "same", so the second report is the one stored with the suffix -2.
    // Its diagnostics are gathered after the first failure was recorded and before its own.
    auto first = submit_report(settings, recorder, {"one", "", "", true}, "same", "t1");
    auto second = submit_report(settings, recorder, {"two", "", "", true}, "same", "t2");
    quiet.reset();
    ASSERT_FALSE(first.ok());
    ASSERT_FALSE(second.ok());

    auto stored = nlohmann::json::parse(read_file(reports() / "report-same-2.json"));
    EXPECT_EQ(stored["created_at"], "t2");
    EXPECT_EQ(stored["diagnostics"]["model"], "medium");
    EXPECT_EQ(stored["diagnostics"]["language"], "en");
    EXPECT_EQ(stored["diagnostics"]["microphone"], "（未取得）");
    EXPECT_EQ(stored["diagnostics"]["backend"], "未設定");
    // The second report's diagnostics hold the first report's failure, not its own.
    const auto events = stored["diagnostics"]["recent_events"];
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "report: 送信に失敗 HTTP 503 Service Unavailable");
    // The count of one relies on no other test here failing with a 503, since the event list
    // carries over between tests in one process.
    EXPECT_EQ(std::count(events.begin(), events.end(), "report: 送信に失敗 HTTP 503 Service Unavailable"), 1);
}

}  // namespace
}  // namespace zirv
