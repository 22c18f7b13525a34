#include "update/updater.h"

#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>

#include "net/http.h"
#include "update/minisign.h"
#include "util/console.h"

namespace zirv::update {
namespace {

constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// A transfer that gave up because nothing arrived says so after the client's own text.
std::string transfer_failure(const net::Error& e, const UpdaterConfig& config) {
    if (e.kind != net::ErrorKind::timeout) return e.text;
    return e.text + ": nothing arrived for " + std::to_string(config.stall_limit.count()) + " s";
}

bool is_loopback_http(std::string_view url) {
    for (std::string_view p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                               "http://localhost/", "http://[::1]:"})
        if (url.substr(0, p.size()) == p) return true;
    return false;
}

bool acceptable_url(std::string_view url, const UpdaterConfig& config) {
    if (url.substr(0, 8) == "https://") return true;
    return config.allow_loopback_http && is_loopback_http(url);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

struct SemVer {
    unsigned long long major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
};

bool parse_number(std::string_view s, unsigned long long& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    SemVer v;
    std::string_view core = text;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        std::string_view pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
        while (true) {
            auto dot = pre.find('.');
            std::string_view id = pre.substr(0, dot);
            if (id.empty()) return std::nullopt;
            v.pre.emplace_back(id);
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        if (!parse_number(core.substr(0, dot), *parts[i])) return std::nullopt;
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    return v;
}

// Pre-release identifiers: numeric ones compare as numbers and sort before alphanumeric ones.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        unsigned long long na, nb;
        bool da = parse_number(a[i], na), db = parse_number(b[i], nb);
        if (da && db) {
            if (na != nb) return na < nb ? -1 : 1;
        } else if (da != db) {
            return da ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string text_field(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<UpdaterConfig> set_up_updater(std::vector<std::string> endpoints, std::string pubkey) {
    UpdaterConfig c;
    c.endpoints = std::move(endpoints);
    c.pubkey = std::move(pubkey);
#ifdef ZIRV_TEST_HOOKS
    // Test builds only: their update services run on plain http at a loopback address.
    c.allow_loopback_http = true;
    // Said inside the program file, where scripts/package looks before it lets a release record
    // point at such an address.
    [[gnu::used]] static const char kTestBuildTag[] = "@(#)ZIRV-TEST-BUILD";
    (void)kTestBuildTag;
#endif
    if (Status valid = validate_config(c); !valid) return err(valid.error());
    return c;
}

Status validate_config(const UpdaterConfig& config) {
    if (config.endpoints.empty()) return err("Updater does not have any endpoints set.");
    for (const auto& e : config.endpoints)
        if (!acceptable_url(e, config))
            return err("The configured updater endpoint must use a secure protocol like `https`.");
    return {};
}

bool is_semantic_version(std::string_view text) { return parse_semver(text).has_value(); }

bool is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_semver(candidate), b = parse_semver(current);
    if (!a || !b) return false;
    if (a->major != b->major) return a->major > b->major;
    if (a->minor != b->minor) return a->minor > b->minor;
    if (a->patch != b->patch) return a->patch > b->patch;
    return compare_pre(a->pre, b->pre) > 0;
}

std::string endpoint_url(const std::string& templ, const UpdaterConfig& config) {
    std::string url = templ;
    replace_all(url, "{{target}}", config.target);
    replace_all(url, "{{arch}}", config.arch);
    replace_all(url, "{{current_version}}", config.current_version);
    return url;
}

Result<UpdateInfo> parse_release(const nlohmann::json& record, const UpdaterConfig& config) {
    if (!record.is_object() || !record.contains("version") || !record["version"].is_string())
        return err(std::string(kNoValidRelease));
    UpdateInfo info;
    info.version = record["version"].get<std::string>();
    info.current_version = config.current_version;
    info.date = text_field(record, "pub_date");
    info.body = text_field(record, "notes");
    info.raw_json = record;

    const nlohmann::json* source = &record;
    if (auto platforms = record.find("platforms"); platforms != record.end()) {
        const std::string key = config.target + "-" + config.arch;
        if (!platforms->is_object() || !platforms->contains(key))
            return err("the platform `" + key + "` was not found in the response `platforms` object");
        source = &(*platforms)[key];
    }
    info.url = text_field(*source, "url");
    if (info.url.empty()) return err("the `url` field was not set on the updater response");
    info.signature = text_field(*source, "signature");
    if (info.signature.empty()) return err("the `signature` field was not set on the updater response");
    return info;
}

Result<std::optional<UpdateInfo>> check_update(const UpdaterConfig& config) {
    if (auto ok = validate_config(config); !ok) return err(ok.error());
    for (const auto& templ : config.endpoints) {
        net::Request req;
        req.url = endpoint_url(templ, config);
        req.user_agent = "ZIRV/" + config.current_version;
        req.headers = {{"Accept", "application/json"}};
        req.stall_limit = config.stall_limit;
        auto res = net::send(req);
        if (!res) {
            err_line("[update] " + req.url + ": " + transfer_failure(res.error(), config));
            continue;
        }
        const auto& r = res.value();
        if (r.status == 204) return std::optional<UpdateInfo>();
        if (r.status < 200 || r.status >= 300) continue;
        auto record = nlohmann::json::parse(r.body, nullptr, false);
        if (record.is_discarded()) continue;
        auto info = parse_release(record, config);
        if (!info) {
            if (info.error() == kNoValidRelease) continue;
            return err(info.error());
        }
        if (!is_newer_version(info->version, config.current_version)) return std::optional<UpdateInfo>();
        return std::optional<UpdateInfo>(std::move(info.value()));
    }
    return err(std::string(kNoValidRelease));
}

std::filesystem::path current_program(const InstallLayout& layout) {
    return layout.root / "current" / "zirv";
}

}  // namespace zirv::update

// ---------------------------------------------------------------------------------------------
// Installation

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "download/zip_extract.h"
#include "util/safe_file.h"

extern char** environ;

namespace zirv::update {
namespace {

std::string random_suffix() {
    std::random_device rd;
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += hex[rd() % 16];
    return s;
}

Status install_failed(const std::string& why) { return err("failed to install the update: " + why); }

bool valid_version_name(std::string_view v) {
    if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
    for (char c : v)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_'))
            return false;
    return true;
}

// Keeps `keep` and `previous` in `versions` and removes every other version folder, so that
// versions do not pile up. Hidden entries (an install in progress) are left alone.
void remove_older_versions(const std::filesystem::path& versions, const std::string& keep,
                           const std::string& previous) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(versions, ec)) {
        const std::string name = e.path().filename().string();
        if (name == keep || name == previous || !valid_version_name(name) || name[0] == '.') continue;
        if (program_runs_from(e.path())) continue;
        std::error_code ignored;
        std::filesystem::remove_all(e.path(), ignored);
    }
}

}  // namespace

bool program_runs_from(const std::filesystem::path& dir) {
    const std::string prefix = dir.string() + "/";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (std::filesystem::read_symlink(e.path() / "exe", ignored).string().starts_with(prefix)) return true;
    }
    return false;
}

std::optional<std::string> package_version(const std::filesystem::path& tree) {
    // Only a regular file, and never a wait on anything else in its place.
    int fd = open_regular_file(tree / "VERSION", O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string text(buf, static_cast<size_t>(n));
    if (text.ends_with('\n')) text.pop_back();
    if (!valid_version_name(text)) return std::nullopt;
    return text;
}

std::optional<InstallLayout> running_layout() {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto version_dir = exe.parent_path();
    auto versions = version_dir.parent_path();
    if (versions.filename() != "versions") return std::nullopt;
    InstallLayout layout{versions.parent_path()};
    if (!std::filesystem::is_symlink(layout.root / "current", ec)) return std::nullopt;
    return layout;
}

std::optional<std::string> installed_version(const InstallLayout& layout) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target = fs::read_symlink(layout.root / "current", ec);
    if (ec) return std::nullopt;
    struct stat st {};
    if (::stat((layout.root / "current" / "zirv").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return std::nullopt;
    if (auto named = package_version(layout.root / "current")) return named;
    const std::string name = target.filename().string();
    if (!valid_version_name(name) || name[0] == '.') return std::nullopt;
    return name;
}

Status download_and_install(const UpdateInfo& update, const UpdaterConfig& config,
                            const InstallLayout& layout) {
    namespace fs = std::filesystem;
    if (!acceptable_url(update.url, config))
        return err("The configured updater endpoint must use a secure protocol like `https`.");
    // The version names a folder: nothing from the service may steer where files land.
    if (!valid_version_name(update.version)) return install_failed("invalid version " + update.version);
    // `current` may have moved on since the check (the install script put in a newer version): an
    // update never takes it back. Asked again right before the switch.
    auto goes_back = [&]() -> std::optional<std::string> {
        const std::optional<std::string> installed = installed_version(layout);
        if (installed && is_semantic_version(*installed) && !is_newer_version(update.version, *installed))
            return "version " + update.version + " is not newer than the installed version " + *installed;
        return std::nullopt;
    };
    if (auto why = goes_back()) return install_failed(*why);

    auto key = parse_public_key(config.pubkey);
    if (!key) return err(std::string(kVerificationFailed));

    std::error_code ec;
    const fs::path versions = layout.root / "versions";
    fs::create_directories(versions, ec);
    if (ec) return install_failed(ec.message());
    const std::string tag = random_suffix();
    const fs::path archive = layout.root / (".update-" + tag + ".zip");
    const fs::path staging = versions / (".staging-" + tag);
    // Its own error code, so the failure being reported is not overwritten by the clean-up.
    auto cleanup = [&] {
        std::error_code ignored;
        fs::remove(archive, ignored);
        fs::remove_all(staging, ignored);
    };

    // The package goes straight into a file only this user can read, never whole into memory.
    {
        int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return install_failed(std::strerror(errno));
        std::optional<int> refused_status;
        int write_error = 0;
        net::Request req;
        req.url = update.url;
        req.user_agent = "ZIRV/" + config.current_version;
        net::StreamOptions opt;
        opt.stall_limit = config.stall_limit;
        opt.on_head = [&](const net::ResponseHead& head) {
            if (head.status >= 200 && head.status <= 299) return true;
            refused_status = head.status;
            return false;
        };
        opt.on_chunk = [&](std::string_view chunk) {
            while (!chunk.empty()) {
                ssize_t n = ::write(fd, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    write_error = n < 0 ? errno : EIO;
                    return false;
                }
                chunk.remove_prefix(static_cast<size_t>(n));
            }
            return true;
        };
        auto res = net::stream(req, opt);
        if (::close(fd) != 0 && write_error == 0 && res) write_error = errno;
        if (write_error != 0) {
            cleanup();
            return install_failed(std::strerror(write_error));
        }
        if (!res) {
            cleanup();
            return install_failed(transfer_failure(res.error(), config));
        }
        if (refused_status) {
            cleanup();
            return install_failed("download failed with status " + net::status_text(*refused_status));
        }
    }

    // Nothing is unpacked before the signature holds.
    if (auto ok = verify_file(archive, update.signature, *key); !ok) {
        cleanup();
        return ok;
    }

    ZipArchive::OpenFailure failure;
    auto zip = ZipArchive::open(archive, failure);
    if (!zip) {
        cleanup();
        return install_failed(zip.error());
    }
    fs::create_directory(staging, ec);
    if (ec) {
        cleanup();
        return install_failed(ec.message());
    }
    if (auto ok = zip.value()->extract_to(staging); !ok) {
        cleanup();
        return install_failed(ok.error());
    }
    struct stat st {};
    if (::lstat((staging / "zirv").c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        cleanup();
        return install_failed("the package holds no program");
    }
    // The signature covers the package, not the release record: a record could name any version
    // for an older signed package and so bring that back under a newer name.
    const std::optional<std::string> packaged = package_version(staging);
    if (!packaged) {
        cleanup();
        return install_failed("the package does not name its version");
    }
    if (*packaged != update.version) {
        cleanup();
        return install_failed("the package holds version " + *packaged + ", not " + update.version);
    }

    if (auto why = goes_back()) {
        cleanup();
        return install_failed(*why);
    }
    // The version that runs now stays until the next successful update, for going back by hand.
    // An install script stopped part way may have left `current` on its work, a whole version
    // under a passing name: the version is the one that folder holds.
    std::string previous = fs::read_symlink(layout.root / "current", ec).filename().string();
    if (previous.starts_with('.')) previous = package_version(layout.root / "current").value_or("");
    const fs::path target = versions / update.version;
    const fs::path aside = versions / (".old-" + tag);
    // Being newer than what `current` names, the version folder replaced here (one installed
    // before, kept as the one before a downgrade) is never the one `current` names.
    bool set_aside = false;
    if (fs::exists(fs::symlink_status(target, ec))) {
        // A version installed before: keep it aside until the switch has happened, and put it back
        // when the switch fails.
        fs::rename(target, aside, ec);
        if (ec) {
            cleanup();
            return install_failed(ec.message());
        }
        set_aside = true;
    }
    std::error_code ignored;
    auto put_back = [&] {
        if (!set_aside) return;
        fs::remove_all(target, ignored);
        fs::rename(aside, target, ignored);
    };
    fs::rename(staging, target, ec);
    if (ec) {
        put_back();
        cleanup();
        return install_failed(ec.message());
    }
    // Switch with one rename of a fresh link, so `current` is never missing or half-written.
    const fs::path next = layout.root / (".current-" + tag);
    fs::create_directory_symlink(fs::path("versions") / update.version, next, ec);
    if (!ec) fs::rename(next, layout.root / "current", ec);
    fs::remove(archive, ignored);
    if (ec) {
        fs::remove(next, ignored);
        put_back();
        if (!set_aside) fs::remove_all(target, ignored);
        return install_failed(ec.message());
    }
    // A version replaced while a program from it runs stays aside until a later clean-up finds it
    // unused.
    if (set_aside && !program_runs_from(aside)) fs::remove_all(aside, ignored);
    // Without knowing which version ran, nothing is removed.
    if (!previous.empty()) remove_older_versions(versions, update.version, previous);
    out_line("[update] v" + update.version + " をインストールしました");
    return {};
}

}  // namespace zirv::update
