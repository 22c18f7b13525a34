// The program's fixed configuration and the application context the framework starts from:
// identity, the main window record, the updater section, the package information, the default
// window icon, the window permission set and the embedded page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.h"
#include "shell/permissions.h"
#include "util/result.h"

namespace zirv::shell {

// An image as 8-bit RGBA, rows from top to bottom.
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// Attributes of a web-view window. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url = "index.html";  // an application page, relative to the application origin
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height;
    bool center = false;
    bool visible = true;
    bool focused = true;      // takes the focus when shown
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true, minimizable = true, closable = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    // The page reports what it draws (`__ZIRV__.setDrawnArea`): the window is cut to that and is
    // off the screen while it is nothing, with or without a compositing manager. Such a window is
    // drawn opaque and without the GL compositor, whose software rendering costs a core where
    // there is no GPU; its page's clear pixels never reach the screen, as the cut leaves them out.
    bool cut_to_drawn_area = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool create = true;       // created by the framework at start-up
};

// The updater section: the update component is set up from it and from nothing else.
struct UpdaterConfig {
    bool dialog = false;
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string crate_name;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    UpdaterConfig updater;
    std::vector<std::string> bundle_icons;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    PermissionSet permissions;
    const AssetTable* assets = nullptr;      // not owned; lives for the whole process
    std::optional<Image> default_window_icon;
};

inline constexpr std::string_view kProductName = "ZIRV";
inline constexpr std::string_view kIdentifier = "com.zirv.app";

// The build's update host (https origin) and the public half of the update-signing key (base64 of
// a minisign public key file). Both are build settings.
std::string_view update_host();
std::string_view update_pubkey();

// The fixed configuration.
AppConfig app_config();
PackageInfo package_info();

// The application context over `assets`, with the program's icon and permission set.
AppContext create_app_context(const AssetTable& assets);

// The same, built on a thread of its own with an 8 MiB stack while the caller waits.
// Fails with "unable to create thread with 8MiB stack" when that thread cannot be started.
Result<AppContext> create_app_context_on_thread(const AssetTable& assets);

// The first image of icons/icon.ico (its PNG bytes): the default window icon.
std::string_view embedded_icon_png();
// The first image of an icon file whose images are stored as PNG; empty when it is not one.
std::string_view first_ico_image(std::string_view ico);

}  // namespace zirv::shell
