// Downloads: the file downloader with progress events and a SHA-256 of what it wrote, the engine
// download with its archive check and extraction, and the model download with the model choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "config/shared_settings.h"
#include "util/events.h"
#include "util/result.h"

namespace zirv {

// Payload of "download-progress".
struct DownloadProgress {
    std::string kind;
    std::string label;
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // 0 when the reply gives no exact size
    std::uint8_t percent = 0;
};
std::string download_progress_json(const DownloadProgress& p);

struct DownloadRequest {
    std::string url;
    std::filesystem::path dest;
    std::string kind;   // "model", "engine-cpu", "engine-gpu"
    std::string label;  // model name, "CPU版", "GPU版"
    EventSink* sink = nullptr;
    // A transfer that delivers nothing for this long ends with the receive error.
    std::chrono::seconds stall_limit{60};
};

// The part file beside `dest`: its last extension replaced by "part" (".part" appended when it
// has none).
std::filesystem::path part_path(const std::filesystem::path& dest);

// Fetches the URL into part_path(dest) with progress events, logs "download: {label} sha256={}"
// and renames the part file over dest. Returns the SHA-256 (64 lowercase hex digits). A second
// download to a destination whose download is running is refused.
Result<std::string> download_file(const DownloadRequest& request);

// Where the downloads come from and go to. The defaults come from the build settings.
struct DownloadConfig {
    std::string release_host;      // origin of the engine's release archive, no trailing slash
    std::string model_base;        // model repository base address, no trailing slash
    std::map<std::string, std::string> engine_sha256;  // archive name -> pinned digest (hex)
    std::filesystem::path app_dir;
    // Where the engine archive is downloaded to; empty: user_download_dir(app_dir), a private
    // folder on disk, resolved when needed.
    std::filesystem::path temp_dir;
    std::chrono::seconds stall_limit{60};
};
// The build's hosts and pinned digests, and app_dir().
DownloadConfig default_download_config();

inline constexpr std::string_view kEngineRelease = "v1.9.1";

struct EngineBuild {
    std::string_view archive;
    std::string_view folder;
    std::string_view kind;
    std::string_view label;
};
const EngineBuild& engine_build(bool gpu);
std::string engine_url(const DownloadConfig& config, bool gpu);

// Whether download_engine can succeed for that build at all: only an archive whose digest is
// pinned is ever installed, so the page offers no other.
bool engine_download_offered(bool gpu, const DownloadConfig& config);
inline bool engine_download_offered(bool gpu) { return engine_download_offered(gpu, default_download_config()); }

// Unpacks the archive into `dest`, replacing the folder. Error texts: "zipを開けません: {}",
// "zipを読めません: {}", "古いフォルダを消せません: {}", "フォルダを作れません: {}",
// "zipの展開に失敗: {}".
Status extract_engine_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The command download_engine: download, digest check against the pinned value, extraction into
// bin or bin-cuda, recent-events line.
Status download_engine(bool gpu, EventSink* sink, const DownloadConfig& config);
inline Status download_engine(bool gpu, EventSink* sink) { return download_engine(gpu, sink, default_download_config()); }

// The five model names download_model accepts.
bool is_downloadable_model(std::string_view model);
std::string model_url(const DownloadConfig& config, std::string_view model);

// The command download_model: download into models, then select the model when the configured
// one is not installed (saved with save_settings; "settings-changed" to the sink).
Status download_model(std::string_view model, SharedSettings& settings, EventSink* sink,
                      const DownloadConfig& config);
inline Status download_model(std::string_view model, SharedSettings& settings, EventSink* sink) {
    return download_model(model, settings, sink, default_download_config());
}

}  // namespace zirv
