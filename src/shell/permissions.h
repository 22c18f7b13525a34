// Which of the framework's own commands ("plugin:<group>|<command>") a page may call. The set is
// resolved once from a grant (window labels + permission identifiers) over the catalogue of the
// framework's command groups, and consulted for every request a page sends.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zirv::shell {

// One command group of the framework: its key ("core:window", "updater"), its commands
// ("set_size") and its default set. A default-set member is either a permission of the group
// ("allow-set-size") or another group's set ("core:path:default").
struct PermissionGroup {
    std::string key;
    std::vector<std::string> commands;
    std::vector<std::string> default_set;
};

// The catalogue of the framework's command groups, sorted by key.
const std::vector<PermissionGroup>& permission_catalogue();

// One entry of the resolved set: it matches requests from the application's own pages (local
// context) whose window label equals one of `windows` exactly.
struct GrantEntry {
    bool local_only = true;
    std::vector<std::string> windows;
};

class PermissionSet {
public:
    // Resolves a grant: every permission identifier ("core:default", "updater:default",
    // "process:allow-restart") is expanded recursively, and each allowed command is filed under
    // "plugin:" + group (without a leading "core:") + "|" + command. Unknown identifiers add nothing.
    static PermissionSet resolve(const std::vector<PermissionGroup>& catalogue,
                                 const std::vector<std::string>& windows,
                                 const std::vector<std::string>& permissions);

    // The check of one request. `local_origin` is true when the calling page is the
    // application's own. Keys without the "plugin:" prefix are the program's own commands: they
    // pass for local pages without consulting the set. Refusal: "Command {} not allowed by ACL".
    Status check(std::string_view key, std::string_view window_label, bool local_origin) const;

    // Allowed command keys, ascending by byte value.
    std::vector<std::string> allowed_keys() const;
    const std::map<std::string, std::vector<GrantEntry>, std::less<>>& allowed() const { return allowed_; }

private:
    std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed_;
};

// The program's set: the windows "main" and "hud" get the core default sets, the updater's
// default set and the process group's restart.
PermissionSet app_permission_set();

std::string acl_refusal(std::string_view key);

}  // namespace zirv::shell
