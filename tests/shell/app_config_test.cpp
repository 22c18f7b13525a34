/*
 * Pins the application's built-in settings to literal values, so that a changed identity, window
 * default or updater section fails here. One test reads the plain configuration; the other builds
 * the context from an asset table and checks what the rest of the program receives through it.
 */
#include <gtest/gtest.h>

#include "shell/app_config.h"

using namespace zirv::shell;

TEST(AppConfig, IdentityMainWindowAndUpdaterSection) {
    AppConfig c = app_config();
    EXPECT_EQ(c.product_name, "ZIRV");
    EXPECT_EQ(c.version, "0.1.2");
    EXPECT_EQ(c.identifier, "com.zirv.app");

    ASSERT_EQ(c.windows.size(), 1u);
    const WindowConfig& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "ZIRV");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 640);
    EXPECT_EQ(w.min_width, 620);
    EXPECT_EQ(w.min_height, 460);
    EXPECT_TRUE(w.center && w.visible && w.create && w.focused && w.resizable && w.decorations && w.closable);
    EXPECT_FALSE(w.transparent || w.always_on_top || w.skip_taskbar);

    EXPECT_FALSE(c.updater.dialog);
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    const std::string& ep = c.updater.endpoints[0];
    EXPECT_EQ(ep.rfind("https://", 0), 0u) << ep;
    const std::string tail = "/api/update/{{target}}/{{arch}}/{{current_version}}";
    // Must hold before the next line: the sizes are unsigned, so a shorter endpoint would wrap the
    // subtraction and make substr throw.
    ASSERT_GE(ep.size(), tail.size());
    EXPECT_EQ(ep.substr(ep.size() - tail.size()), tail);
    EXPECT_EQ(c.bundle_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}));
}

TEST(AppConfig, ContextCarriesIconPermissionsAndAssets) {
    AssetTable assets;
    assets.add_file("/index.html", "x");
    AppContext ctx = create_app_context(assets);
    // Compared by address: the context refers to the caller's table, which therefore has to
    // outlive it.
    EXPECT_EQ(ctx.assets, &assets);
    EXPECT_EQ(ctx.package.name, "ZIRV");
    EXPECT_EQ(ctx.package.version, "0.1.2");
    EXPECT_EQ(ctx.package.crate_name, "zirv");
    ASSERT_TRUE(ctx.default_window_icon.has_value());
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    // 32 x 32 pixels at 4 bytes each make 4096.
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 4096u);
    EXPECT_EQ(ctx.permissions.allowed_keys().size(), 97u);
}
