// The diagnostics record: the facts that help to understand a user's problem (version, system,
// recognition backend, chosen model and language, microphone, recent events). Shown by the report
// tab and carried by bug reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zirv {

struct SharedSettings;
struct RecorderState;


struct Diagnostics {
    std::string app_version;
    std::string os;
    std::string cpu;
    uint64_t memory_gb = 0;
    std::string backend;
    std::string model;
    std::string language;
    std::string microphone;
    std::vector<std::string> recent_events;
    bool operator==(const Diagnostics&) const = default;
};

// What the system tells about itself; each text empty when it is not known.
struct SystemFacts {
    std::string os_name;
    std::string os_version;
    std::string kernel_version;
    std::vector<std::string> cpu_brands;  // one per logical processor
    uint64_t memory_bytes = 0;
};

// A fresh reading of this machine (os-release, uname, /proc/cpuinfo, /proc/meminfo).
SystemFacts read_system_facts();

// Readers of the system files, kept apart so that their rules can be checked on fixed texts.
// The value of KEY in an os-release text, unquoted; empty when absent.
std::string os_release_value(std::string_view text, std::string_view key);
// One brand text per processor entry of /proc/cpuinfo, as listed (empty when an entry has none).
std::vector<std::string> cpuinfo_brands(std::string_view text);
// MemTotal of /proc/meminfo in bytes; 0 when absent.
uint64_t meminfo_total_bytes(std::string_view text);

// The operating-system version as the Windows layer reports it: "<major> (<build>)", where the
// major version is 11 from build 22000 on, else the registry's major version (0 when unreadable).
// Empty when the build number cannot be read.
std::string windows_os_version(const std::optional<std::string>& build_number,
                               std::optional<uint32_t> major_version);

// Builds the record from given facts; the system texts take their fixed forms here.
Diagnostics diagnostics_from(const SystemFacts& facts, std::string backend, std::string model,
                             std::string language, std::string microphone,
                             std::vector<std::string> recent_events);

// Reads the system afresh and copies the recent-events log. Never fails.
Diagnostics collect_diagnostics(std::string backend, std::string model, std::string language,
                                std::string microphone);

// The record with its keys in declared order (the reply of get_diagnostics and the stored report).
nlohmann::ordered_json diagnostics_record(const Diagnostics& d);
// Compact JSON of diagnostics_record.
std::string diagnostics_json(const Diagnostics& d);
// The record as a generic JSON object: written anywhere, its keys come out in byte order.
nlohmann::json serialize_diagnostics(const Diagnostics& d);

// Diagnostics for the current settings and microphone. A poisoned settings or device lock ends
// the process.
Diagnostics current_diagnostics(SharedSettings& settings, const RecorderState& recorder);
// Body of get_diagnostics: the compact reply.
std::string get_diagnostics(SharedSettings& settings, const RecorderState& recorder);

}  // namespace zirv
