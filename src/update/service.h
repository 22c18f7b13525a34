// The updater as the page reaches it: a check that hands out a resource id for the update it
// found, and a download-and-install of that resource. Replies are JSON texts ready to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "update/updater.h"
#include "util/result.h"

namespace zirv::update {

class UpdaterService {
public:
    explicit UpdaterService(UpdaterConfig config, std::optional<InstallLayout> layout = running_layout());

    // "null" when there is no newer version, else the update description:
    // {"rid":N,"currentVersion":"0.1.2","version":"…","date":"…"|null,"body":"…"|null,"rawJson":{…}}
    // A release is offered only when it is newer than both the running version and the one
    // `current` names. When `current` names a newer version than the running one and nothing
    // newer is offered, the reply says so and that a restart starts it:
    // {"installed":true,"currentVersion":"0.1.2","version":"<the version current names>"}
    Result<std::string> check();

    // Installs the update behind `rid` (from an earlier check). Replies "null".
    Result<std::string> download_and_install(std::int64_t rid);

    // The program a restart should start: the current version of the install layout, else the
    // running executable.
    std::filesystem::path restart_program() const;

private:
    UpdaterConfig config_;
    std::optional<InstallLayout> layout_;
    std::mutex mutex_;
    std::int64_t next_rid_ = 1;
    std::map<std::int64_t, UpdateInfo> updates_;
};

// Starts `program` with `args` as a new, independent process that knows it replaces this one
// (ZIRV_REPLACES_PID), so it waits for this process to end before it claims the single instance.
Status start_replacement(const std::filesystem::path& program, const std::vector<std::string>& args);

// In a process started by start_replacement: waits (at most `limit`) until the process it
// replaces has ended. Returns at once otherwise.
void wait_for_replaced_process(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace zirv::update
