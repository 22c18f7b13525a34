#include "launch/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "config/recent_events.h"
#include "util/console.h"
#include "util/safe_file.h"

namespace zirv {
namespace fs = std::filesystem;
namespace {

std::string describe(const fs::path& p, int e) { return p.string() + ": " + system_error_text(e); }

Result<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return fs::path(pw->pw_dir);
    return err("ホームフォルダが分かりません");
}

Result<fs::path> this_program() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("/proc/self/exe: " + ec.message());
    return login_start_program(p);
}

// Our entry is a few hundred bytes, and a desktop's additions to it a few lines more.
constexpr std::size_t kEntryLimit = 64u << 10;

// Whole-file read; ENOENT is "no entry", every other failure an error. Only a regular file is
// read, and never with a wait (a FIFO or a folder in the entry's place is an entry that cannot be
// read). A file larger than any entry is not read: it is an entry with other content than ours
// (the empty text stands for it), which enabling rewrites and disabling removes.
Result<std::optional<std::string>> read_entry(const fs::path& entry) {
    std::string text;
    if (const int e = read_regular_file(entry, text, kEntryLimit); e != 0) {
        if (e == ENOENT) return std::optional<std::string>();
        if (e == EFBIG) return std::optional<std::string>(std::string());
        return err(describe(entry, e));
    }
    return std::optional<std::string>(std::move(text));
}

// Keys with which the desktop's own start-up settings switch an entry off without removing it.
bool is_desktop_switch(std::string_view line) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    return key == "Hidden" || key == "X-GNOME-Autostart-enabled";
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The entry without the desktop's switches and blank lines: what says which program starts how.
std::vector<std::string> entry_substance(std::string_view text) {
    std::vector<std::string> kept;
    for (auto& line : lines_of(text))
        if (!line.empty() && !is_desktop_switch(line)) kept.push_back(std::move(line));
    return kept;
}

}  // namespace

bool same_entry_but_desktop_switches(std::string_view a, std::string_view b) {
    return entry_substance(a) == entry_substance(b);
}

std::string entry_text_keeping_switches(std::string_view ours, std::string_view previous) {
    std::vector<std::string> switches;
    for (auto& line : lines_of(previous))
        if (is_desktop_switch(line)) switches.push_back(std::move(line));
    auto key_of = [](const std::string& line) { return line.substr(0, line.find('=')); };
    std::string out;
    for (const auto& line : lines_of(ours)) {
        if (line.empty()) continue;
        if (is_desktop_switch(line)) {
            // The desktop's setting of this key, where it made one, wins over ours.
            auto it = std::find_if(switches.begin(), switches.end(),
                                   [&](const std::string& s) { return key_of(s) == key_of(line); });
            if (it != switches.end()) {
                out += *it + "\n";
                switches.erase(it);
                continue;
            }
        }
        out += line + "\n";
    }
    for (const auto& line : switches) out += line + "\n";
    return out;
}

Result<fs::path> login_start_program(const fs::path& exe) {
    std::error_code ec;
    fs::path p = exe;
    // The kernel's mark on a program file that was removed or replaced while it runs (an upgrade
    // does both); the path it names may hold the new program.
    constexpr std::string_view kDeleted = " (deleted)";
    if (const std::string s = p.string(); s.ends_with(kDeleted) && !fs::exists(p, ec))
        p = s.substr(0, s.size() - kDeleted.size());
    // Installed from a package (<root>/versions/<version>/zirv beside the link <root>/current):
    // the entry names the current version's program, so that it still starts the right program
    // after an update or an upgrade, when this version's folder may be gone.
    const fs::path versions = p.parent_path().parent_path();
    if (versions.filename() == "versions" && fs::is_symlink(versions.parent_path() / "current", ec))
        p = versions.parent_path() / "current" / p.filename();
    // An entry naming a program that is not there would only fail at every login.
    if (!fs::is_regular_file(p, ec)) return err(p.string() + ": " + system_error_text(ec ? ec.value() : ENOENT));
    return p;
}

Result<fs::path> autostart_entry_path() {
    fs::path base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
        base = x;
    } else {
        auto home = home_dir();
        if (!home) return err(home.error());
        base = *home / ".config";
    }
    return base / "autostart" / "ZIRV.desktop";
}

std::string desktop_exec_quote(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value.push_back(c);
        }
    }
    return value;
}

std::string autostart_entry_text(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=ZIRV\n"
           "Exec=" + desktop_exec_quote(program.string()) + " --autostart\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<AutostartState> autostart_state(const fs::path& entry, const fs::path& program) {
    auto text = read_entry(entry);
    if (!text) return err(text.error());
    if (!*text) return AutostartState::absent;
    // The desktop's own switch (its start-up settings hide or disable the entry) is the user's
    // choice, not a difference from our entry.
    return same_entry_but_desktop_switches(**text, autostart_entry_text(program)) ? AutostartState::current
                                                                                  : AutostartState::other;
}

Status enable_autostart(const fs::path& entry, const fs::path& program) {
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return err(entry.parent_path().string() + ": " + ec.message());

    // An entry the desktop switched off stays switched off when it is renewed (the program moved,
    // after an update, say).
    std::string text = autostart_entry_text(program);
    if (auto previous = read_entry(entry); previous && *previous) text = entry_text_keeping_switches(text, **previous);

    // Written beside the entry and renamed over it, so a session that starts meanwhile never
    // reads half an entry.
    if (auto written = replace_file(entry, text, 0644); !written)
        return err(entry.string() + ": " + written.error());
    return {};
}

Status disable_autostart(const fs::path& entry) {
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return err(describe(entry, errno));
    return {};
}

Status sync_autostart(bool wanted) {
    auto entry = autostart_entry_path();
    // Removing the entry needs no program.
    auto program = wanted ? this_program() : Result<fs::path>(fs::path());
    Status change;
    if (!entry || !program) {
        const std::string& why = !entry ? entry.error() : program.error();
        err_line("[autostart] 状態を取得できません: " + why);
        change = err(why);
    } else {
        auto state = autostart_state(*entry, *program);
        if (!state) {
            err_line("[autostart] 状態を取得できません: " + state.error());
        } else if ((wanted && *state == AutostartState::current) ||
                   (!wanted && *state == AutostartState::absent)) {
            return {};
        }
        change = wanted ? enable_autostart(*entry, *program) : disable_autostart(*entry);
    }
    if (change) {
        out_line(wanted ? "[autostart] 登録しました" : "[autostart] 解除しました");
        return {};
    }
    err_line("[autostart] 変更に失敗: " + change.error());
    std::string failure = "autostart: 変更に失敗 " + change.error();
    record_recent_event(failure);
    return err(std::move(failure));
}

}  // namespace zirv
