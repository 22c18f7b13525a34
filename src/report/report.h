// Bug reports: every report is kept as a file under the application folder's `reports` first,
// then sent (with the diagnostics when the user asked for them) to the maker's web service.
// Stored copies are never sent again, changed or deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.h"
#include "json/record.h"
#include "util/result.h"

namespace zirv {

struct SharedSettings;
struct RecorderState;

struct Report {
    std::string message;
    std::string steps;
    std::string email;
    bool include_diagnostics = false;
    bool operator==(const Report&) const = default;
};

// All four fields required; other keys ignored.
const json::RecordTable<Report>& json_record(json::Tag<Report>);

inline constexpr const char* kReportSent = "送信しました。ありがとうございます。";

// The stored copy: pretty JSON, keys kind, created_at, report, diagnostics (null when none).
std::string report_file_text(const Report& report, std::string_view created_at,
                             const std::optional<Diagnostics>& diagnostics);
// The request body: compact JSON, keys in byte order at every level, no "kind".
std::string report_request_body(const Report& report, std::string_view created_at,
                                const std::optional<Diagnostics>& diagnostics);

// Stores and sends a report whose diagnostics (if any) are already collected. `app_folder` holds
// `reports`. Replies kReportSent or one error text.
Result<std::string> store_and_send_report(const std::filesystem::path& app_folder, const Report& report,
                                          std::string_view stamp, std::string_view created_at,
                                          const std::optional<Diagnostics>& diagnostics);

// Command submit_report (a task): collects the diagnostics when asked (before anything else),
// then stores and sends.
Result<std::string> submit_report(SharedSettings& settings, const RecorderState& recorder,
                                  const Report& report, std::string_view stamp,
                                  std::string_view created_at);

}  // namespace zirv
