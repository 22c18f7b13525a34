// The update component: asks the update service whether a newer version exists, fetches the
// package, checks its minisign signature against the built-in key, and installs it beside the
// running version.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"
#include "util/version.h"

namespace zirv::update {

struct UpdaterConfig {
    // URL templates with {{target}}, {{arch}} and {{current_version}}; tried in order.
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 of a minisign public-key file
    std::string current_version{app_version()};
    std::string target = "linux";
    std::string arch = "x86_64";
    // Tests run their update service on plain http at 127.0.0.1; a released program never sets it.
    bool allow_loopback_http = false;
    // A check or a package download that receives nothing for this long gives up.
    std::chrono::seconds stall_limit{60};
};

// Sets the update component up from the updater section of the application configuration (its
// one source: endpoints and public key). Fails with the texts of validate_config; start-up stops
// then. Test builds also accept plain http at loopback addresses.
Result<UpdaterConfig> set_up_updater(std::vector<std::string> endpoints, std::string pubkey);

// "The configured updater endpoint must use a secure protocol like `https`." or
// "Updater does not have any endpoints set." when the configuration cannot be used.
Status validate_config(const UpdaterConfig& config);

struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string date;       // "pub_date" as sent, may be empty
    std::string body;       // "notes" as sent, may be empty
    std::string url;
    std::string signature;  // base64 of a minisign signature file
    nlohmann::json raw_json;
};

// Semantic-version order: true when `candidate` is newer than `current`. A text that is no
// semantic version is never newer.
bool is_newer_version(std::string_view candidate, std::string_view current);

// Whether the text is a semantic version ("1.2.3", "v1.2.3-beta.1+build").
bool is_semantic_version(std::string_view text);

// One endpoint with its placeholders filled in.
std::string endpoint_url(const std::string& templ, const UpdaterConfig& config);

// Reads one release record (top level, or "platforms" under "<target>-<arch>"). Fails with the
// texts of the missing platform, url or signature.
Result<UpdateInfo> parse_release(const nlohmann::json& record, const UpdaterConfig& config);

// Asks the endpoints in order. Nothing (no value) when the service answers 204 or offers a
// version that is not newer; "Could not fetch a valid release JSON from the remote" when no
// endpoint gave a usable reply.
Result<std::optional<UpdateInfo>> check_update(const UpdaterConfig& config);

// Where the program is installed: <root>/versions/<version>/ holds each version's files and
// <root>/current is a link to the one that runs.
struct InstallLayout {
    std::filesystem::path root;
};

// The layout the running program belongs to, if it was started from one.
std::optional<InstallLayout> running_layout();

// The version `current` names, when it names a folder that holds a program: the one its VERSION
// file names, else the folder's name. It may differ from the running version: the install script
// switches `current` under a program that runs.
std::optional<std::string> installed_version(const InstallLayout& layout);

// Fetches the package, verifies it, unpacks it into versions/<version> and switches `current`
// to it with one rename. Nothing changes when any step fails. A version that is not newer than
// the one `current` names is never installed: an update never goes back.
Status download_and_install(const UpdateInfo& update, const UpdaterConfig& config,
                            const InstallLayout& layout);

// The program inside the layout's current version.
std::filesystem::path current_program(const InstallLayout& layout);

// The version an unpacked package or an installed version names in its VERSION file (one line),
// if it names one that can be a folder's name.
std::optional<std::string> package_version(const std::filesystem::path& tree);

// Whether a process of this user runs a program from inside `dir`: such a folder is never
// removed, whoever installed the versions beside it (an update, or the install script).
bool program_runs_from(const std::filesystem::path& dir);

// Clears what updates that never finished (the program ended or was killed part way) left in the
// layout, going by the names download_and_install gives its work: downloaded packages
// (.update-<tag>.zip), half-made `current` links (.current-<tag>) and unpacked trees
// (versions/.staging-<tag>) are removed; a version set aside while it was being replaced
// (versions/.old-<tag>) goes back to its place when nothing took it, else it is removed unless a
// program still runs from it. Only what was last changed before `cutoff` (the start of this
// process) is touched. The install script's trees and set-aside versions (versions/.staging-<pid>
// and versions/.old-<pid>) are treated alike once the process that made them has ended, and so
// are its half-made `current` links (.current.new-<pid>). What `current` names is never touched.
// Returns how many entries were cleared; errors are ignored.
size_t remove_update_leftovers(const InstallLayout& layout, std::chrono::system_clock::time_point cutoff);

}  // namespace zirv::update
