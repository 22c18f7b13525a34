#include "report/report.h"

#include <chrono>
#include <system_error>

#include "account/account.h"
#include "config/recent_events.h"
#include "config/settings_file.h"
#include "history/history.h"
#include "util/safe_file.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/http.h"
#include "util/console.h"
#include "util/text.h"
#include "util/version.h"

namespace zirv {
namespace fs = std::filesystem;

const json::RecordTable<Report>& json_record(json::Tag<Report>) {
    static const json::RecordTable<Report> table{
        "struct Report",
        [] { return Report{}; },
        {json::required_field("message", &Report::message), json::required_field("steps", &Report::steps),
         json::required_field("email", &Report::email),
         json::required_field("include_diagnostics", &Report::include_diagnostics)}};
    return table;
}

std::string report_file_text(const Report& report, std::string_view created_at,
                             const std::optional<Diagnostics>& diagnostics) {
    nlohmann::ordered_json o;
    o["kind"] = "bug_report";
    o["created_at"] = std::string(created_at);
    o["report"] = json::to_value(report);
    o["diagnostics"] = diagnostics ? diagnostics_record(*diagnostics) : nlohmann::ordered_json(nullptr);
    return json::to_pretty(o);
}

std::string report_request_body(const Report& report, std::string_view created_at,
                                const std::optional<Diagnostics>& diagnostics) {
    nlohmann::json o = nlohmann::json::object();
    o["created_at"] = std::string(created_at);
    o["diagnostics"] = diagnostics ? serialize_diagnostics(*diagnostics) : nlohmann::json(nullptr);
    o["report"] = {{"message", report.message},
                   {"steps", report.steps},
                   {"email", report.email},
                   {"include_diagnostics", report.include_diagnostics}};
    return json::to_compact(o);
}

namespace {

// Why a stored report could not be sent, or nothing when it was.
std::optional<std::string> send_report(const std::string& body) {
    net::Request req;
    req.method = "POST";
    req.url = api_base() + "/api/report";
    req.user_agent = app_user_agent();
    req.timeout = std::chrono::seconds(20);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;

    // A success status is the whole answer: its body is never waited for, so a service that is
    // slow to finish it cannot hold the report up. Only an error reply's body is read (within
    // the usual cap), for the reason it may carry.
    std::string reply_body;
    net::StreamOptions options;
    options.stall_limit = std::nullopt;  // the 20 s limit on the whole request is the only one
    options.on_head = [](const net::ResponseHead& head) { return head.status < 200 || head.status > 299; };
    options.on_chunk = [&reply_body](std::string_view chunk) {
        if (chunk.size() > net::kMaxReplyBytes - reply_body.size()) return false;
        reply_body.append(chunk);
        return true;
    };
    auto res = net::stream(req, options);
    int status = 0;
    bool have_body = false;
    if (res) {
        status = res.value().status;
        have_body = true;
    } else if (res.error().status_received) {
        status = res.error().head.status;  // the body could not be read whole
    } else {
        return "サーバーに接続できません: " + res.error().text;
    }
    if (status >= 200 && status <= 299) return std::nullopt;
    if (have_body) {
        auto value = json::parse(reply_body);
        if (value && value->is_object()) {
            auto it = value->find("error");
            if (it != value->end() && it->is_string()) return it->get<std::string>();
        }
    }
    return "HTTP " + net::status_text(status);
}

}  // namespace

Result<std::string> store_and_send_report(const fs::path& app_folder, const Report& report,
                                          std::string_view stamp, std::string_view created_at,
                                          const std::optional<Diagnostics>& diagnostics) {
    const std::string s = sanitize_stamp(stamp, "report");
    if (is_blank(report.message)) return err("内容が空です");

    const fs::path folder = app_folder / "reports";
    if (Status made = create_private_directories(folder); !made)
        return err("保存先の作成に失敗: " + made.error());

    // A second report with the same stamp gets a name of its own instead of replacing the first.
    auto stored = create_new_file(folder / ("report-" + s + ".json"),
                                  report_file_text(report, created_at, diagnostics), 0600);
    if (!stored) return err("報告の保存に失敗: " + stored.error());
    const std::string stored_path = lossy_utf8(stored->string());

    auto reason = send_report(report_request_body(report, created_at, diagnostics));
    if (!reason) return std::string(kReportSent);
    err_line("[report] 送信に失敗（手元には保存済み）: " + *reason);
    record_recent_event("report: 送信に失敗 " + *reason);
    return err("送信できませんでした（" + *reason + "）。内容は手元に保存しました: " + stored_path);
}

Result<std::string> submit_report(SharedSettings& settings, const RecorderState& recorder,
                                  const Report& report, std::string_view stamp,
                                  std::string_view created_at) {
    // Collected first, so the events it carries end before anything this report logs.
    std::optional<Diagnostics> diagnostics;
    if (report.include_diagnostics) diagnostics = current_diagnostics(settings, recorder);
    return store_and_send_report(app_dir(), report, stamp, created_at, diagnostics);
}

}  // namespace zirv
