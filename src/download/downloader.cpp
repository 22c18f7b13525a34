/*
 * Fetches engine archives and speech models over HTTP and puts each in place once its download has
 * finished. Both commands, download_engine and download_model, go through download_file, which
 * writes and hashes the stream in one pass into a part file and then renames it. The engine path
 * compares the digest with a pinned one before anything is unpacked, while the model path may go
 * on to change the selected model in the shared settings. A process-wide set of claimed paths
 * keeps two downloads off the same destination.
 */
#include "download/downloader.h"

#include <cstdlib>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "config/recent_events.h"
#include "config/settings_file.h"
#include "download/zip_extract.h"
#include "engine/locator.h"
#include "json/writer.h"
#include "net/http.h"
#include "util/console.h"
#include "util/safe_file.h"
#include "util/temp_dir.h"

#ifndef ZIRV_ENGINE_RELEASE_HOST
// The guards let a build definition replace any of these four values; default_download_config
// copies them into the config.
#define ZIRV_ENGINE_RELEASE_HOST "https://github.com"
#endif
#ifndef ZIRV_MODEL_REPOSITORY_BASE
#define ZIRV_MODEL_REPOSITORY_BASE "https://huggingface.co/ggerganov/whisper.cpp"
#endif
#ifndef ZIRV_ENGINE_SHA256_CPU
#define ZIRV_ENGINE_SHA256_CPU ""
#endif
#ifndef ZIRV_ENGINE_SHA256_GPU
#define ZIRV_ENGINE_SHA256_GPU ""
#endif

namespace fs = std::filesystem;

namespace zirv {
namespace {

std::string os_text(int errnum) { return std::strerror(errnum); }
std::string os_text(const std::error_code& ec) { return ec.message(); }

// Destinations with a download (or an engine installation) in progress.
class BusyPaths {
public:
    bool claim(const std::string& key) {
        std::lock_guard lock(mutex_);
        // Testing and adding are one step under the lock, so of two threads asking for the same
        // key exactly one gets true.
        return paths_.insert(key).second;
    }
    void release(const std::string& key) {
        std::lock_guard lock(mutex_);
        paths_.erase(key);
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

BusyPaths& busy_paths() {
    static BusyPaths b;
    return b;
}

// Holds a destination for the life of one download.
class Claim {
public:
    // The absolute, normalized path is the key, so "models/../models/a.bin" and "models/a.bin"
    // count as one destination. Normalizing is purely textual: links are not resolved.
    explicit Claim(const fs::path& p) : key_(fs::absolute(p).lexically_normal().string()) {
        held_ = busy_paths().claim(key_);
    }
    ~Claim() {
        // A refused Claim must not release, or it would erase the key that the running download
        // still holds.
        if (held_) busy_paths().release(key_);
    }
    // A copy would release the same key twice, the first time while the other copy still counts on
    // it.
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const { return held_; }

private:
    std::string key_;
    bool held_ = false;
};

std::string busy_text(const fs::path& p) { return "すでにダウンロード中です: " + p.string(); }

std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half first: byte 0xA3 becomes "a3", so n bytes give 2n digits.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// write may accept only part of the data, so the loop goes on from the offset reached: 4096 of
// 8192 bytes taken means a second call for the rest. The errno value is handed out at once through
// error, before another call can change it.
bool write_all(int fd, std::string_view data, int& error) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// Takes copies so that it can lowercase both sides: a pin written in capitals still matches the
// lowercase output of hex.
bool same_digest(std::string a, std::string b) {
    auto lower = [](std::string& s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    lower(a);
    lower(b);
    return a == b;
}

}  // namespace

std::string download_progress_json(const DownloadProgress& p) {
    // The ordered type keeps the keys in the order they are set here.
    nlohmann::ordered_json j;
    j["kind"] = p.kind;
    j["label"] = p.label;
    j["received"] = p.received;
    j["total"] = p.total;
    j["percent"] = p.percent;
    return json::to_compact(j);
}

fs::path part_path(const fs::path& dest) {
    fs::path p = dest;
    // Only the last extension goes: "zirv-whisper-cublas-12.4.0-bin-linux-x64.zip" keeps its inner
    // dots and ends in "x64.part".
    p.replace_extension("part");
    return p;
}

Result<std::string> download_file(const DownloadRequest& request) {
    // The local static runs sodium_init once, even when several downloads start at the same
    // moment.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;

    // Held until the function returns, so the part file and the rename are covered too.
    Claim claim(request.dest);
    if (!claim.held()) return err(busy_text(request.dest));

    net::Request req;
    req.url = request.url;
    req.user_agent = "ZIRV";

    const fs::path part = part_path(request.dest);
    std::optional<std::string> failure;  // our own failure inside a callback
    std::optional<int> refused_status;   // a status outside 2xx
    int fd = -1;
    crypto_hash_sha256_state sha;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    // 255 stands for "nothing reported yet", which makes a first chunk at 0 percent differ and
    // send an event.
    unsigned last_percent = 255;

    net::StreamOptions opt;
    opt.stall_limit = request.stall_limit;
    opt.on_head = [&](const net::ResponseHead& head) {
        // Checked before any file is opened, so a refused reply leaves an existing part file
        // untouched and no descriptor to close.
        if (head.status < 200 || head.status > 299) {
            refused_status = head.status;
            return false;
        }
        // 0 means the size is unknown; on_chunk then skips the division and percent stays 0.
        total = head.content_length.value_or(0);
        std::error_code ec;
        fs::create_directories(part.parent_path(), ec);
        if (ec) {
            failure = "保存先を作れません: " + os_text(ec);
            return false;
        }
        // A part file that is not a regular file (a FIFO, a folder) cannot be created: refused at
        // once, never a wait for a reader, and left as it is.
        fd = open_regular_file(part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            failure = "ファイルを作れません: " + os_text(errno);
            return false;
        }
        crypto_hash_sha256_init(&sha);
        received = 0;
        last_percent = 255;
        return true;
    };
    opt.on_chunk = [&](std::string_view chunk) {
        int error = 0;
        if (!write_all(fd, chunk, error)) {
            failure = "書き込み失敗: " + os_text(error);
            return false;
        }
        // Hashed only after the write succeeded, so the digest covers the bytes handed to the
        // file.
        crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
        received += chunk.size();
        unsigned percent = 0;
        if (total != 0) {
            double v = static_cast<double>(received) / static_cast<double>(total) * 100.0;
            // The clamp keeps the value within the event's 8-bit field when more arrives than
            // announced: 300 bytes of an announced 100 give 255, not a wrapped 44.
            percent = static_cast<unsigned>(std::clamp(v, 0.0, 255.0));
        }
        // Events follow changes of the whole percentage, not chunks: of 2000 bytes, 10 and then 15
        // received are both 0 percent, and only the first is sent.
        if (percent != last_percent) {
            last_percent = percent;
            if (request.sink)
                (void)request.sink->emit("download-progress",
                                         download_progress_json({request.kind, request.label, received, total,
                                                                 static_cast<std::uint8_t>(percent)}));
        }
        return true;
    };

    auto result = net::stream(req, opt);
    auto close_part = [&] {
        if (fd >= 0) ::close(fd);
        fd = -1;
    };
    // Looked at before the transfer's result, because a callback that stopped the stream knows the
    // real cause, such as a full disk.
    if (failure) {
        close_part();
        return err(*failure);
    }
    if (!result) {
        close_part();
        const auto& e = result.error();
        // Without a status the server never answered, so it is reported as a connection error;
        // after one, as a receive error.
        if (!e.status_received) return err("接続できません: " + e.text);
        return err("受信中にエラー: " + e.text + (e.detail.empty() ? "" : " (" + e.detail + ")"));
    }
    if (refused_status) return err("ダウンロードに失敗しました（" + net::status_text(*refused_status) + "）");

    if (fd < 0) return err("接続できません: " + req.url);
    // Some file systems report a failed write only at close, so this result must be known before
    // the rename.
    if (::close(fd) != 0) {
        fd = -1;
        return err("書き込み失敗: " + os_text(errno));
    }
    fd = -1;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha, digest);
    std::string digest_hex = hex(digest, sizeof digest);
    record_recent_event("download: " + request.label + " sha256=" + digest_hex);

    // The part file lies in the same folder, so the rename replaces an older file in one step and
    // readers see either the old or the complete new one.
    if (std::rename(part.c_str(), request.dest.c_str()) != 0) return err("保存に失敗: " + os_text(errno));
    return digest_hex;
}

DownloadConfig default_download_config() {
    DownloadConfig c;
    c.release_host = ZIRV_ENGINE_RELEASE_HOST;
    c.model_base = ZIRV_MODEL_REPOSITORY_BASE;
    // These keys must equal the archive names in engine_build. If only one side is renamed, the
    // lookup finds no pin and the engine is refused.
    c.engine_sha256["whisper-bin-linux-x64.zip"] = ZIRV_ENGINE_SHA256_CPU;
    c.engine_sha256["whisper-cublas-12.4.0-bin-linux-x64.zip"] = ZIRV_ENGINE_SHA256_GPU;
    c.app_dir = app_dir();
#ifdef ZIRV_TEST_HOOKS
    // Test builds only: fake release host and model repository, and the fixtures' digests.
    auto env = [](const char* name) -> const char* {
        // A variable set to nothing counts as unset and keeps the build's value.
        const char* v = std::getenv(name);
        return v && *v ? v : nullptr;
    };
    if (auto v = env("ZIRV_TEST_RELEASE_HOST")) c.release_host = v;
    if (auto v = env("ZIRV_TEST_MODEL_BASE")) c.model_base = v;
    if (auto v = env("ZIRV_TEST_ENGINE_SHA256_CPU")) c.engine_sha256["whisper-bin-linux-x64.zip"] = v;
    if (auto v = env("ZIRV_TEST_ENGINE_SHA256_GPU")) c.engine_sha256["whisper-cublas-12.4.0-bin-linux-x64.zip"] = v;
#endif
    return c;
}

// The same release's public archives under the plain names hold Windows builds: the Linux
// builds carry "linux" in their names, so one can never be taken for the other.
const EngineBuild& engine_build(bool gpu) {
    static const EngineBuild cpu{"whisper-bin-linux-x64.zip", "bin", "engine-cpu", "CPU版"};
    static const EngineBuild cuda{"whisper-cublas-12.4.0-bin-linux-x64.zip", "bin-cuda", "engine-gpu", "GPU版"};
    return gpu ? cuda : cpu;
}

std::string engine_url(const DownloadConfig& config, bool gpu) {
    return config.release_host + "/ggml-org/whisper.cpp/releases/download/" + std::string(kEngineRelease) + "/" +
           std::string(engine_build(gpu).archive);
}

bool engine_download_offered(bool gpu, const DownloadConfig& config) {
    auto pin = config.engine_sha256.find(std::string(engine_build(gpu).archive));
    // A missing entry and an empty digest both mean "not pinned", the same test that
    // download_engine makes.
    return pin != config.engine_sha256.end() && !pin->second.empty();
}

Status extract_engine_zip(const fs::path& archive, const fs::path& dest) {
    ZipArchive::OpenFailure failure;
    // Opened before the old folder is touched, so an archive that cannot be opened leaves the
    // installed engine as it was.
    auto zip = ZipArchive::open(archive, failure);
    if (!zip) {
        if (failure == ZipArchive::OpenFailure::open) return err("zipを開けません: " + zip.error());
        return err("zipを読めません: " + zip.error());
    }
    std::error_code ec;
    // Does not follow a link at dest: a link or plain file there is refused with the "not a
    // directory" text instead of being removed.
    auto st = fs::symlink_status(dest, ec);
    if (!ec && fs::exists(st)) {
        if (!fs::is_directory(st)) return err("古いフォルダを消せません: " + os_text(ENOTDIR));
        fs::remove_all(dest, ec);
        if (ec) return err("古いフォルダを消せません: " + os_text(ec));
    }
    if (Status made = create_private_directories(dest); !made) return err("フォルダを作れません: " + made.error());
    if (Status s = (*zip)->extract_to(dest); !s) return err("zipの展開に失敗: " + s.error());
    return {};
}

Status download_engine(bool gpu, EventSink* sink, const DownloadConfig& config) {
    const EngineBuild& build = engine_build(gpu);
    const std::string archive_name(build.archive);
    // Looked up first, so without a pin no request is sent and no folder is touched.
    auto pin = config.engine_sha256.find(archive_name);
    if (pin == config.engine_sha256.end() || pin->second.empty())
        return err("エンジンの検証用ハッシュがありません: " + archive_name);

    const fs::path dest = config.app_dir / build.folder;
    // This claim is on the engine folder and lasts through extraction. download_file claims the
    // archive path, a different key, so the two do not block each other.
    Claim claim(dest);
    if (!claim.held()) return err(busy_text(dest));

    fs::path temp_dir = config.temp_dir;
    if (temp_dir.empty()) {
        auto temp = user_download_dir(config.app_dir);
        if (!temp) return err("保存先を作れません: " + temp.error());
        temp_dir = *temp;
    }
    const fs::path archive = temp_dir / ("zirv-" + archive_name);
    // Filled by position, so the values must follow the field order of DownloadRequest.
    DownloadRequest req{engine_url(config, gpu), archive, std::string(build.kind), std::string(build.label), sink,
                        config.stall_limit};
    auto digest = download_file(req);
    if (!digest) return err(digest.error());
    // Must come before extract_engine_zip, which deletes the installed folder. On a mismatch the
    // archive is removed and the old engine stays.
    if (!same_digest(*digest, pin->second)) {
        std::error_code ec;
        fs::remove(archive, ec);
        return err("エンジンのハッシュが一致しません: " + archive_name);
    }
    if (Status s = extract_engine_zip(archive, dest); !s) return s;
    std::error_code ec;
    // The engine is already in place, so a failure to delete the archive is ignored.
    fs::remove(archive, ec);
    record_recent_event("download: whisper " + std::string(build.label) + " を導入");
    return {};
}

bool is_downloadable_model(std::string_view model) {
    for (std::string_view m : {"base", "small", "medium", "large-v3", "large-v3-turbo"})
        if (model == m) return true;
    return false;
}

std::string model_url(const DownloadConfig& config, std::string_view model) {
    return config.model_base + "/resolve/main/ggml-" + std::string(model) + ".bin?download=true";
}

Status download_model(std::string_view model, SharedSettings& settings, EventSink* sink,
                      const DownloadConfig& config) {
    // The name becomes part of both the URL and the file name, so only exact, case-sensitive
    // matches from the fixed list get through.
    if (!is_downloadable_model(model)) return err("未知のモデルです: " + std::string(model));
    const std::string name(model);
    const fs::path dir = models_dir(config.app_dir);
    if (Status made = create_private_directories(dir); !made) return err("保存先を作れません: " + made.error());

    DownloadRequest req{model_url(config, name), dir / ("ggml-" + name + ".bin"), "model", name, sink,
                        config.stall_limit};
    auto digest = download_file(req);
    if (!digest) return err(digest.error());
    record_recent_event("download: モデル " + name + " を取得");

    std::optional<Settings> changed;
    {
        auto guard = settings.mutex.lock_or_die("settings");
        // Read after the download and under the settings lock. With "medium" configured but not
        // installed, fetching "base" selects "base"; with "medium" installed, the choice stays and
        // no event is sent.
        auto installed = installed_models(config.app_dir);
        if (std::find(installed.begin(), installed.end(), settings.value.model) == installed.end()) {
            settings.value.model = name;
            // A failed save is only logged: the new model stays selected in memory and the event
            // still goes out.
            if (Status s = save_settings(settings.value); !s)
                err_line("[config] モデル切り替えの保存に失敗: " + s.error());
            else
                out_line("[config] 使用モデルを " + name + " に切り替えました");
            // Copied under the lock so that the sink can be called after it is released.
            changed = clone_settings(settings.value);
        }
    }
    if (changed && sink) (void)sink->emit("settings-changed", settings_json(*changed));
    return {};
}

}  // namespace zirv
