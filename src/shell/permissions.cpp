/*
 * Turns a grant of permission identifiers into the plugin commands a page may call, and answers
 * requests from the result. The catalogue is a table of command groups, each with a default set.
 * Resolving a grant walks that table recursively, gathers (group, command) pairs in a std::set,
 * and files each pair under its request key together with the granted windows. Checking a request
 * is then a map lookup plus a window and origin test, with no return to the catalogue.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <set>

namespace zirv::shell {

namespace {

// Gives "allow-set-icon" for "set_icon". The dashes must match the form expand() compares against,
// or a default set built here would grant nothing.
std::vector<std::string> allow_all(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        std::string id = "allow-" + c;
        std::replace(id.begin(), id.end(), '_', '-');
        out.push_back(id);
    }
    return out;
}

PermissionGroup group_all(std::string key, std::vector<std::string> commands) {
    PermissionGroup g{std::move(key), std::move(commands), {}};
    // Reads g.commands because the parameter has already been moved from.
    g.default_set = allow_all(g.commands);
    return g;
}

// A group whose default set grants only `granted`; `commands` also lists commands that stay refused.
PermissionGroup group_some(std::string key, std::vector<std::string> granted,
                           std::vector<std::string> refused) {
    // `granted` is copied, since the same initializer reads it again for the default set. That set
    // is complete before the refused names join `commands`.
    PermissionGroup g{std::move(key), granted, allow_all(granted)};
    // Listing a refused command keeps it out of "default" yet lets an explicit identifier grant
    // it: "core:window:allow-set-size" resolves, while "core:window:default" leaves set_size out.
    g.commands.insert(g.commands.end(), refused.begin(), refused.end());
    std::sort(g.commands.begin(), g.commands.end());
    return g;
}

std::vector<PermissionGroup> build_catalogue() {
    std::vector<PermissionGroup> c;
    c.push_back({"autostart", {"disable", "enable", "is_enabled"},
                 {"allow-enable", "allow-disable", "allow-is-enabled"}});
    // This group has no commands of its own. Its default set names other groups' sets, so
    // "core:default" fans out to all nine.
    c.push_back({"core",
                 {},
                 {"core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}});
    c.push_back(group_some("core:app",
                           {"bundle_type", "identifier", "name", "register_listener",
                            "remove_listener", "supports_multiple_windows", "framework_version",
                            "version"},
                           {"app_hide", "app_show", "default_window_icon", "set_app_theme",
                            "set_dock_visibility", "fetch_data_store_identifiers",
                            "remove_data_store"}));
    c.push_back(group_all("core:event", {"emit", "emit_to", "listen", "unlisten"}));
    c.push_back(group_all("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}));
    c.push_back(group_all(
        "core:menu",
        {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
         "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
         "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
         "set_checked", "set_enabled", "set_icon", "set_text", "text"}));
    c.push_back(group_all("core:path", {"basename", "dirname", "extname", "is_absolute", "join",
                                        "normalize", "resolve", "resolve_directory"}));
    c.push_back(group_all("core:resources", {"close"}));
    c.push_back(group_all("core:tray",
                          {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                           "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                           "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
    c.push_back(group_some("core:webview",
                           {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                            "webview_size"},
                           {"create_webview", "create_webview_window", "reparent",
                            "set_webview_focus", "set_webview_position", "set_webview_size",
                            "set_webview_zoom", "webview_close", "webview_hide", "webview_show",
                            "clear_all_browsing_data", "set_webview_background_color"}));
    c.push_back(group_some(
        "core:window",
        {"activity_name", "available_monitors", "current_monitor", "cursor_position",
         "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
         "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
         "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
         "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
        {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "set_always_on_top",
         "set_decorations", "set_focus", "set_fullscreen", "set_ignore_cursor_events", "set_position",
         "set_resizable", "set_size", "set_title", "show", "start_dragging", "unmaximize"}));
    c.push_back({"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}});
    c.push_back(group_all("updater", {"check", "download", "download_and_install", "install"}));
    // Groups may be added above in any order; find_group() scans linearly and does not depend on
    // the sort.
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return c;
}

// The pointer refers into `cat`, so it holds as long as that vector lives unchanged.
const PermissionGroup* find_group(const std::vector<PermissionGroup>& cat, std::string_view key) {
    for (const auto& g : cat)
        if (g.key == key) return &g;
    return nullptr;
}

// Expands one identifier, written as "<group>:<permission>" where the group key may itself hold a
// colon ("core:path:default"), into (group, command) pairs.
void expand(const std::vector<PermissionGroup>& cat, std::string_view id,
            std::set<std::pair<std::string, std::string>>& out, int depth) {
    // Stops default sets that refer to each other from recursing without end. The deepest chain in
    // this catalogue reaches depth 2: "core:default", "core:path:default", "core:path:allow-join".
    if (depth > 8) return;
    // Splitting at the last colon gives "core:path" and "default"; the first colon would give
    // "core" and "path:default", which names no permission.
    size_t colon = id.rfind(':');
    if (colon == std::string_view::npos) return;
    const PermissionGroup* g = find_group(cat, id.substr(0, colon));
    if (!g) return;
    std::string_view perm = id.substr(colon + 1);
    if (perm == "default") {
        for (const auto& member : g->default_set) {
            // A member with a colon is already a full identifier. One without belongs to this
            // group and gets its key in front, so "allow-join" becomes "core:path:allow-join".
            if (member.find(':') != std::string::npos)
                expand(cat, member, out, depth + 1);
            else
                expand(cat, g->key + ":" + member, out, depth + 1);
        }
        return;
    }
    if (perm.substr(0, 6) != "allow-") return;
    // Commands are compared in dashed form but stored with their underscores, because request keys
    // use the original name: "allow-is-enabled" yields "is_enabled". A name that matches no
    // command adds nothing.
    for (const auto& cmd : g->commands) {
        std::string dashed = cmd;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        if (dashed == perm.substr(6)) out.emplace(g->key, cmd);
    }
}

}  // namespace

const std::vector<PermissionGroup>& permission_catalogue() {
    // Built on the first call, which C++ makes thread-safe for a local static; the reference stays
    // valid until program exit.
    static const std::vector<PermissionGroup> cat = build_catalogue();
    return cat;
}

PermissionSet PermissionSet::resolve(const std::vector<PermissionGroup>& catalogue,
                                     const std::vector<std::string>& windows,
                                     const std::vector<std::string>& permissions) {
    // Overlapping permissions, such as a default set plus one of its own members, collapse into
    // one pair here.
    std::set<std::pair<std::string, std::string>> commands;
    for (const auto& p : permissions) expand(catalogue, p, commands, 0);
    PermissionSet set;
    for (const auto& [group, cmd] : commands) {
        // "core:window" with "title" becomes "plugin:window|title", while "updater" keeps its
        // name.
        std::string name = group.rfind("core:", 0) == 0 ? group.substr(5) : group;
        set.allowed_["plugin:" + name + "|" + cmd] = {GrantEntry{true, windows}};
    }
    return set;
}

Status PermissionSet::check(std::string_view key, std::string_view window_label,
                            bool local_origin) const {
    // The window label plays no part for these keys; origin alone decides.
    if (key.rfind("plugin:", 0) != 0) {
        if (local_origin) return {};
        return err(acl_refusal(key));
    }
    auto it = allowed_.find(key);
    if (it != allowed_.end()) {
        for (const auto& entry : it->second) {
            if (entry.local_only && !local_origin) continue;
            if (std::find(entry.windows.begin(), entry.windows.end(), window_label) != entry.windows.end())
                return {};
        }
    }
    // An unknown key, a window outside the grant and a page that is not local all end in the same
    // refusal, so the message does not tell them apart.
    return err(acl_refusal(key));
}

std::vector<std::string> PermissionSet::allowed_keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, v] : allowed_) keys.push_back(k);
    return keys;
}

// Naming "process:allow-restart" instead of "process:default" keeps the exit command refused.
PermissionSet app_permission_set() {
    return PermissionSet::resolve(permission_catalogue(), {"hud", "main"},
                                  {"core:default", "updater:default", "process:allow-restart"});
}

std::string acl_refusal(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

}  // namespace zirv::shell
