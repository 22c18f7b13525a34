#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "update/updater.h"

namespace zirv::update {
namespace {

namespace fs = std::filesystem;

// "<prefix><12 lower-case hex digits><suffix>", the names an update gives its work.
bool is_work_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
    constexpr size_t kTagDigits = 12;
    if (name.size() != prefix.size() + kTagDigits + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return false;
    for (char c : name.substr(prefix.size(), kTagDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "<prefix><process id>", the names the install script gives its work; the process id, if so.
std::optional<pid_t> script_work_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
    long long pid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 1 || pid > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::chrono::system_clock::time_point changed_at(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

size_t remove_update_leftovers(const InstallLayout& layout, std::chrono::system_clock::time_point cutoff) {
    size_t cleared = 0;
    // Each entry of `dir` that has the shape `is_wanted` asks for and was last changed before the
    // cutoff goes to `clear`.
    auto sweep = [&](const fs::path& dir, auto is_wanted, auto clear) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path p = it->path();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !is_wanted(p.filename().string(), st)) continue;
            // An update of this very process may be under way; only what an earlier one left goes.
            if (changed_at(st) >= cutoff) continue;
            if (clear(p)) ++cleared;
        }
    };
    auto remove_file = [](const fs::path& p) {
        std::error_code ec;
        return fs::remove(p, ec);
    };
    auto remove_tree = [](const fs::path& p) {
        std::error_code ec;
        fs::remove_all(p, ec);
        return !ec;
    };

    sweep(
        layout.root,
        [](const std::string& name, const struct stat& st) {
            return (S_ISREG(st.st_mode) && is_work_name(name, ".update-", ".zip")) ||
                   (S_ISLNK(st.st_mode) && is_work_name(name, ".current-", ""));
        },
        remove_file);

    // The install script's half-made `current` links, named by its process: they go once that
    // process has ended, whatever their age (a link keeps the time it was made).
    {
        std::error_code ec;
        for (fs::directory_iterator it(layout.root, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path p = it->path();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
            const auto pid = script_work_pid(p.filename().string(), ".current.new-");
            if (!pid || process_exists(*pid)) continue;
            if (remove_file(p)) ++cleared;
        }
    }

    // In the versions folder: the updater's work (tagged, judged by its age) and the install
    // script's (named by its process, judged by whether that process still runs: it copies the
    // times of the package it installs). Never the folder `current` names: a script stopped part
    // way may have left `current` on its work, and that is then the version that starts.
    const fs::path versions = layout.root / "versions";
    std::error_code link_ec;
    const fs::path current = fs::read_symlink(layout.root / "current", link_ec);
    const std::string current_name = link_ec ? std::string() : current.filename().string();
    auto sweep_work = [&](std::string_view prefix, auto clear) {
        std::error_code ec;
        for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path p = it->path();
            const std::string name = p.filename().string();
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || name == current_name) continue;
            if (is_work_name(name, prefix, "")) {
                // An update of this very process may be under way; only what an earlier one left goes.
                if (changed_at(st) >= cutoff) continue;
            } else if (auto pid = script_work_pid(name, prefix)) {
                if (process_exists(*pid)) continue;
            } else {
                continue;
            }
            if (clear(p)) ++cleared;
        }
    };
    sweep_work(".staging-", remove_tree);
    sweep_work(".old-",
        [&](const fs::path& p) {
            // Set aside, and the update ended before its replacement took the place: the version
            // goes back, as if the update had never begun.
            const std::optional<std::string> version = package_version(p);
            std::error_code ec;
            if (version && !fs::exists(fs::symlink_status(versions / *version, ec))) {
                fs::rename(p, versions / *version, ec);
                if (!ec) return true;
            }
            return !program_runs_from(p) && remove_tree(p);
        });
    return cleared;
}

}  // namespace zirv::update
