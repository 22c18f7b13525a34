/*
 * Checks which commands a window may call. Two tests take the application's own set: one compares
 * its whole contents with fixed counts and windows, the other asks for single decisions by key,
 * window label and origin. The third resolves a small catalogue of its own, so the expansion of
 * permission names is tested apart from the real lists.
 */
#include <gtest/gtest.h>

#include "shell/permissions.h"

using namespace zirv::shell;

TEST(PermissionSet, GrantsTheSame97FrameworkCommandsToMainAndHud) {
    PermissionSet set = app_permission_set();
    auto keys = set.allowed_keys();
    EXPECT_EQ(keys.size(), 97u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    std::map<std::string, int> per_group;
    // "plugin:event|listen" counts under "plugin:event". A key without a bar would count under its
    // whole text, since substr with npos keeps everything, and the comparison below would fail.
    for (const auto& k : keys) per_group[k.substr(0, k.find('|'))]++;
    // These counts add up to the 97 checked above, so a command that moves between groups still
    // fails here although the total stays the same.
    std::map<std::string, int> expected{
        {"plugin:app", 8},  {"plugin:event", 4},      {"plugin:image", 5},    {"plugin:menu", 22},
        {"plugin:path", 8}, {"plugin:process", 1},    {"plugin:resources", 1}, {"plugin:tray", 12},
        {"plugin:updater", 4}, {"plugin:webview", 4}, {"plugin:window", 28}};
    EXPECT_EQ(per_group, expected);
    for (const auto& [key, entries] : set.allowed()) {
        // Fatal, because entries[0] is read next.
        ASSERT_EQ(entries.size(), 1u) << key;
        EXPECT_TRUE(entries[0].local_only) << key;
        EXPECT_EQ(entries[0].windows, (std::vector<std::string>{"hud", "main"})) << key;
    }
}

TEST(PermissionSet, DecidesRequestsByKeyWindowAndOrigin) {
    PermissionSet set = app_permission_set();
    struct Case {
        const char* key;
        const char* window;
        bool local;
        bool allowed;
    } cases[] = {
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|listen", "hud", true, true},
        {"plugin:event|unlisten", "hud", true, true},
        {"plugin:updater|check", "hud", true, true},
        {"plugin:updater|download_and_install", "main", true, true},
        {"plugin:process|restart", "main", true, true},
        {"plugin:window|internal_toggle_maximize", "main", true, true},
        {"plugin:webview|internal_toggle_devtools", "main", true, true},
        {"plugin:resources|close", "main", true, true},
        {"plugin:process|exit", "main", true, false},
        {"plugin:process|exit", "hud", true, false},
        {"plugin:autostart|enable", "main", true, false},
        {"plugin:autostart|disable", "hud", true, false},
        {"plugin:autostart|is_enabled", "main", true, false},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:window|hide", "main", true, false},
        {"plugin:window|close", "hud", true, false},
        {"plugin:window|set_ignore_cursor_events", "hud", true, false},
        {"plugin:webview|create_webview_window", "main", true, false},
        {"plugin:webview|set_webview_zoom", "main", true, false},
        {"plugin:app|app_hide", "main", true, false},
        {"plugin:app|set_app_theme", "main", true, false},
        {"plugin:event|listen", "other", true, false},   // any other label
        {"plugin:event|listen", "Main", true, false},    // labels match exactly
        {"plugin:event|listen", "main", false, false},   // a foreign page
        {"plugin:updater|check", "hud", false, false},
        {"plugin:event|listen ", "main", true, false},   // keys match exactly
        {"get_settings", "main", true, true},            // own commands: not in the set
        {"get_settings", "other", true, true},
        {"download_model", "hud", true, true},
        {"get_settings", "main", false, false},           // ... but never for a foreign page
        {"no_such_command", "main", false, false},
    };
    for (const auto& c : cases) {
        zirv::Status s = set.check(c.key, c.window, c.local);
        EXPECT_EQ(s.ok(), c.allowed) << c.key << " from " << c.window << (c.local ? "" : " (foreign)");
        if (!s.ok()) {
            // The key is quoted back unchanged: the case with a trailing space expects two spaces
            // before "not".
            EXPECT_EQ(s.error(), "Command " + std::string(c.key) + " not allowed by ACL");
        }
    }
}

TEST(PermissionSet, ResolutionExpandsNestedSetsAndIgnoresUnknownOnes) {
    // Each group has a name, its commands and the permissions its default stands for. "core" has
    // no commands and only points on to another group's default.
    std::vector<PermissionGroup> cat = {
        {"core", {}, {"core:a:default"}},
        {"core:a", {"one", "two_words", "three"}, {"allow-one", "allow-two-words"}},
        {"extra", {"go", "stop"}, {"allow-go", "allow-stop"}},
    };
    PermissionSet set = PermissionSet::resolve(cat, {"w"}, {"core:default", "extra:allow-stop", "nope:default", "extra:deny-go"});
    // core:default leads to core:a:default and from there to allow-one and allow-two-words. The
    // core: prefix turns into plugin: and hyphens into underscores, which gives
    // plugin:a|two_words. nope:default and extra:deny-go add no key.
    EXPECT_EQ(set.allowed_keys(), (std::vector<std::string>{"plugin:a|one", "plugin:a|two_words", "plugin:extra|stop"}));
    EXPECT_TRUE(set.check("plugin:a|two_words", "w", true).ok());
    // "three" is a command of core:a but not part of its default.
    EXPECT_FALSE(set.check("plugin:a|three", "w", true).ok());
    // "go" is in the default of extra, but the request named only allow-stop from that group.
    EXPECT_FALSE(set.check("plugin:extra|go", "w", true).ok());
}
