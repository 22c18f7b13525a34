// One running instance per user: the first process holds a lock and listens on a Unix socket; a
// later process hands it its arguments and working folder and then ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zirv::shell {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
    // The later launch's startup-notification id (DESKTOP_STARTUP_ID, or XDG_ACTIVATION_TOKEN),
    // empty when it was started without one (from a terminal, say).
    std::string startup_id;
};

class SingleInstance {
public:
    enum class Role {
        Primary,    // this process is the running instance
        Secondary,  // another instance runs and has been told about this launch
    };

    // `identifier` names the lock and the socket ("com.zirv.app"); they live in $XDG_RUNTIME_DIR
    // when it is a private folder of this user, else in `fallback_dir` (created 0700 if missing).
    // A process that finds a running instance sends it `args`, `cwd` and its startup id. When the running
    // instance holds the lock but is not listening yet, this process carries on as a primary
    // without a guard of its own.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                           const std::filesystem::path& fallback_dir,
                                                           const std::vector<std::string>& args,
                                                           const std::string& cwd);
    ~SingleInstance();

    Role role() const { return role_; }
    // Where the guard's socket lives (empty for a secondary).
    const std::filesystem::path& socket_path() const { return socket_path_; }

    // The callback for later launches, called on the guard's own thread; launches that arrived
    // before it was set are handed over at once, on the calling thread.
    void on_second_launch(std::function<void(SecondLaunch)> handler);

    struct Shared;  // launches waiting for the handler; shared with the guard's thread

private:
    SingleInstance() = default;
    Role role_ = Role::Primary;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::filesystem::path socket_path_;
    std::shared_ptr<Shared> shared_;
};

// The folder that holds the guard: $XDG_RUNTIME_DIR when usable, else `fallback_dir`.
Result<std::filesystem::path> instance_dir(const std::filesystem::path& fallback_dir);

// The user time a startup-notification id carries ("..._TIME<X server time>"); 0 when none.
uint32_t startup_id_time(std::string_view id);

}  // namespace zirv::shell
