/*
 * Reports updates as JSON text, installs a chosen one, and starts the process that takes over on a
 * restart. check stores an offered update under a new rid, and download_and_install looks it up by
 * that rid, so a check has to come first. The mutex guards this table and the rid counter. For the
 * handover, start_replacement puts its own process id in the child's environment, and
 * wait_for_replaced_process reads it there to let the old process end.
 */
#include "update/service.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/writer.h"

extern char** environ;

namespace zirv::update {

UpdaterService::UpdaterService(UpdaterConfig config, std::optional<InstallLayout> layout)
    : config_(std::move(config)), layout_(std::move(layout)) {}

Result<std::string> UpdaterService::check() {
    auto found = check_update(config_);
    if (!found) return err(found.error());
    // The install script may have put a newer version in place while this one runs: nothing
    // older than that is offered, and a restart is what brings it.
    std::optional<std::string> installed;
    if (layout_) installed = installed_version(*layout_);
    // A version that can't be compared counts as none installed.
    if (installed && !is_semantic_version(*installed)) installed.reset();
    // With 1.2.0 running and 1.3.0 installed, a found 1.3.0 is not offered and the answer reports
    // the installed 1.3.0; a found 1.4.0 is offered.
    const bool offered = found->has_value() && (!installed || is_newer_version((*found)->version, *installed));
    if (!offered) {
        if (!installed || !is_newer_version(*installed, config_.current_version)) return std::string("null");
        nlohmann::ordered_json j;
        j["installed"] = true;
        j["currentVersion"] = config_.current_version;
        j["version"] = *installed;
        return json::to_compact(j);
    }
    const UpdateInfo& info = **found;
    // Taken only after check_update has returned, so a slow check doesn't block other calls.
    std::lock_guard lock(mutex_);
    const std::int64_t rid = next_rid_++;
    updates_[rid] = info;
    nlohmann::ordered_json j;
    j["rid"] = rid;
    j["currentVersion"] = info.current_version;
    j["version"] = info.version;
    // An empty date or body goes out as JSON null, not as an empty string.
    j["date"] = info.date.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(info.date);
    j["body"] = info.body.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(info.body);
    j["rawJson"] = info.raw_json;
    return json::to_compact(j);
}

Result<std::string> UpdaterService::download_and_install(std::int64_t rid) {
    UpdateInfo info;
    {
        std::lock_guard lock(mutex_);
        auto it = updates_.find(rid);
        if (it == updates_.end()) return err("resource id " + std::to_string(rid) + " is invalid");
        // Copied so that the lock is free during the download. The entry stays in the table, so a
        // failed install can be tried again with the same rid.
        info = it->second;
    }
    if (!layout_)
        return err("failed to install the update: this copy of ZIRV was not installed from a package");
    if (auto ok = update::download_and_install(info, config_, *layout_); !ok) return err(ok.error());
    return std::string("null");
}

std::filesystem::path UpdaterService::restart_program() const {
    if (layout_) return current_program(*layout_);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("/proc/self/exe") : exe;
}

Status start_replacement(const std::filesystem::path& program, const std::vector<std::string>& args) {
    const std::string marker = "ZIRV_REPLACES_PID=" + std::to_string(::getpid());
    std::vector<std::string> env_store;
    // The 18 characters include the "=", so only this exact variable is dropped. An inherited
    // marker left in place would come first and hide the new one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZIRV_REPLACES_PID=", 18) != 0) env_store.emplace_back(*e);
    env_store.push_back(marker);
    std::vector<char*> envp;
    // Pointers are taken only once env_store is complete, as its growth could move the strings and
    // leave them dangling.
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_store{program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the new version must outlive this process and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number, so errno is not consulted.
    if (rc != 0) return err("failed to restart: " + std::string(std::strerror(rc)));
    return {};
}

void wait_for_replaced_process(std::chrono::milliseconds limit) {
    const char* v = std::getenv("ZIRV_REPLACES_PID");
    if (!v || !*v) return;
    char* end = nullptr;
    long pid = std::strtol(v, &end, 10);
    ::unsetenv("ZIRV_REPLACES_PID");
    // To kill, zero and negative ids mean process groups, and 1 is the init process, so none of
    // these is waited for.
    if (*end != '\0' || pid <= 1) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 only probes. ESRCH alone means the process is gone; a refusal with EPERM shows
        // it still exists, so the wait goes on. Reaching the deadline returns in the same way,
        // with no sign to the caller.
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace zirv::update
