/*
 * Gathers facts about the machine and the current settings into a Diagnostics record and turns
 * that record into JSON. The parsers work on plain text and do no file access; read_system_facts
 * feeds them the system files, and diagnostics_from puts the facts into their display forms. A
 * request enters at get_diagnostics, which copies the settings under their lock, asks for the
 * engine and microphone descriptions, reads the system afresh and writes compact JSON. A source
 * that cannot be read leaves its fact empty or zero instead of stopping the collection.
 */
#include "diagnostics/diagnostics.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sys/utsname.h>

#include "audio/recorder_state.h"
#include "config/recent_events.h"
#include "config/settings.h"
#include "config/shared_settings.h"
#include "engine/locator.h"
#include "json/writer.h"
#include "util/text.h"
#include "util/version.h"

namespace zirv {
namespace {

// Reads to the end of the stream instead of asking for the size first, because /proc files report
// a size of 0. A file that cannot be opened gives the same empty text as an empty one.
std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls f(line) for every line of the text (without the line feed).
template <class F>
void for_each_line(std::string_view text, F f) {
    // A final line feed adds no empty last line: "a\n" calls f once, with "a". Blank lines in
    // between are passed on.
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // Without a line feed nl is npos, and substr then takes the rest of the text, so an
        // unterminated last line is still seen.
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::string_view strip_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "key\t: value" lines of /proc files.
bool split_field(std::string_view line, std::string_view& key, std::string_view& value) {
    // Splits at the first colon, so a value may itself contain colons.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    key = strip_ascii(line.substr(0, colon));
    value = line.substr(colon + 1);
    // Takes off only the one space that follows the colon; other blanks stay in the value, and
    // callers strip them where it matters.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return true;
}

}  // namespace

std::string os_release_value(std::string_view text, std::string_view key) {
    std::string found;
    for_each_line(text, [&](std::string_view line) {
        line = strip_ascii(line);
        // The length test comes first because it makes line[key.size()] a valid index. The '='
        // test rejects longer names: for key "VERSION", the line "VERSION_ID=12" has '_' at index
        // 7 and is passed over.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
            return;
        std::string_view v = line.substr(key.size() + 1);
        std::string out;
        // Needs two characters so that a lone quote is not taken as both the opening and the
        // closing one; it is kept as plain text.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            const char q = v.front();
            v = v.substr(1, v.size() - 2);
            for (size_t i = 0; i < v.size(); ++i) {
                // Shell-style escapes inside double quotes: \" \\ \$ \`
                if (q == '"' && v[i] == '\\' && i + 1 < v.size() &&
                    (v[i + 1] == '"' || v[i + 1] == '\\' || v[i + 1] == '$' || v[i + 1] == '`')) {
                    // Steps over the backslash so that the push below copies the character after
                    // it: a\$b becomes a$b. Before other characters, or at the very end, the
                    // backslash is kept.
                    ++i;
                }
                out.push_back(v[i]);
            }
        } else {
            out = std::string(v);
        }
        found = std::move(out);  // a later assignment wins, as in a shell
    });
    return found;
}

std::vector<std::string> cpuinfo_brands(std::string_view text) {
    std::vector<std::string> brands;
    bool have_brand = false;
    for_each_line(text, [&](std::string_view line) {
        std::string_view key, value;
        if (!split_field(line, key, value)) return;
        // Each "processor" line opens an entry, so the size of the result is the number of logical
        // processors even where no brand is listed. A "model name" before the first entry is
        // ignored, and only the first one within an entry counts.
        if (key == "processor") {
            brands.emplace_back();
            have_brand = false;
        } else if (!brands.empty() && !have_brand && key == "model name") {
            brands.back() = std::string(value);
            have_brand = true;
        }
    });
    return brands;
}

uint64_t meminfo_total_bytes(std::string_view text) {
    uint64_t total = 0;
    for_each_line(text, [&](std::string_view line) {
        std::string_view key, value;
        if (!split_field(line, key, value) || key != "MemTotal") return;
        // from_chars does not skip leading blanks, so the padding before the number has to go
        // first.
        value = strip_ascii(value);
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec != std::errc()) return;
        std::string_view unit = strip_ascii(std::string_view(end, value.data() + value.size() - end));
        // `end` points just past the digits. For "16384 kB" n is 16384, the stripped rest is "kB"
        // and the total is 16777216 bytes. With another unit or none, the number is taken as
        // bytes.
        total = unit == "kB" ? n * 1024 : n;
    });
    return total;
}

std::string windows_os_version(const std::optional<std::string>& build_number,
                               std::optional<uint32_t> major_version) {
    if (!build_number) return {};
    uint64_t build = 0;
    const std::string& b = *build_number;
    auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), build);
    // The whole text must be a number; "22000x" stops early and falls back to the given major
    // version.
    const bool numeric = ec == std::errc() && end == b.data() + b.size();
    // Build "22631" gives "11 (22631)" whatever major version is passed, while "19045" with major
    // version 10 gives "10 (19045)".
    const uint32_t major = numeric && build >= 22000 ? 11 : major_version.value_or(0);
    return std::to_string(major) + " (" + b + ")";
}

SystemFacts read_system_facts() {
    SystemFacts f;
    std::string os_release = read_text("/etc/os-release");
    // The second path is tried when the first is missing or empty.
    if (os_release.empty()) os_release = read_text("/usr/lib/os-release");
    f.os_name = os_release_value(os_release, "NAME");
    f.os_version = os_release_value(os_release, "VERSION_ID");
    struct utsname u {};
    if (::uname(&u) == 0) {
        f.kernel_version = u.release;
        // The kernel's own system name stands in only when os-release gave no NAME. If uname
        // fails, both names stay as they were.
        if (f.os_name.empty()) f.os_name = u.sysname;
    }
    f.cpu_brands = cpuinfo_brands(read_text("/proc/cpuinfo"));
    f.memory_bytes = meminfo_total_bytes(read_text("/proc/meminfo"));
    return f;
}

Diagnostics diagnostics_from(const SystemFacts& facts, std::string backend, std::string model,
                             std::string language, std::string microphone,
                             std::vector<std::string> recent_events) {
    Diagnostics d;
    d.app_version = std::string(app_version());
    d.os = facts.os_name + " " + facts.os_version + " (kernel " + facts.kernel_version + ")";
    // The first processor's brand stands for all of them, and the count is of logical processors,
    // so hardware threads are included.
    d.cpu = facts.cpu_brands.empty()
                ? std::string("unknown")
                : trim_unicode(facts.cpu_brands.front()) + " (" +
                      std::to_string(facts.cpu_brands.size()) + " cores)";
    // Whole units of 2^30 bytes, rounded down. MemTotal leaves out memory the kernel reserves, so
    // a 16 GiB machine reporting 16303428 kB shows 15.
    d.memory_gb = facts.memory_bytes >> 30;
    d.backend = std::move(backend);
    d.model = std::move(model);
    d.language = std::move(language);
    d.microphone = std::move(microphone);
    d.recent_events = std::move(recent_events);
    return d;
}

Diagnostics collect_diagnostics(std::string backend, std::string model, std::string language,
                                std::string microphone) {
    SystemFacts facts = read_system_facts();
    return diagnostics_from(facts, std::move(backend), std::move(model), std::move(language),
                            std::move(microphone), recent_events_snapshot());
}

namespace {

// One field list for both JSON forms: the reply keeps the declared order, the report body's
// generic object sorts its keys.
template <class Json>
Json diagnostics_value(const Diagnostics& d) {
    Json o = Json::object();
    o["app_version"] = d.app_version;
    o["os"] = d.os;
    o["cpu"] = d.cpu;
    o["memory_gb"] = d.memory_gb;
    o["backend"] = d.backend;
    o["model"] = d.model;
    o["language"] = d.language;
    o["microphone"] = d.microphone;
    // Set explicitly so that an empty log is written as [] and not left out.
    o["recent_events"] = Json::array();
    for (const auto& line : d.recent_events) o["recent_events"].push_back(line);
    return o;
}

}  // namespace

nlohmann::ordered_json diagnostics_record(const Diagnostics& d) {
    return diagnostics_value<nlohmann::ordered_json>(d);
}

std::string diagnostics_json(const Diagnostics& d) {
    return json::to_compact(diagnostics_record(d));
}

nlohmann::json serialize_diagnostics(const Diagnostics& d) { return diagnostics_value<nlohmann::json>(d); }

Diagnostics current_diagnostics(SharedSettings& settings, const RecorderState& recorder) {
    Settings copy;
    {
        // The lock covers only the copy. The engine and microphone lookups below run after it is
        // released, which keeps to the rule that only the recent-events mutex may be taken under
        // the settings lock. Both descriptions then rest on one consistent snapshot of the
        // settings.
        auto guard = settings.mutex.lock_or_die("settings");
        copy = settings.value;
    }
    std::string backend = engine_description(copy.model);
    std::string microphone = recorder_device_name(recorder);
    return collect_diagnostics(std::move(backend), copy.model, copy.language, std::move(microphone));
}

std::string get_diagnostics(SharedSettings& settings, const RecorderState& recorder) {
    return diagnostics_json(current_diagnostics(settings, recorder));
}

}  // namespace zirv
