/*
 * Builds the start-up configuration from constants and build settings, and gathers it with the
 * package details, permissions, assets and icon into one context. The threaded variant runs the
 * same function on a larger stack, waits for it and moves the result out.
 */
#include "shell/app_config.h"

#include "shell/png.h"
#include "util/version.h"

#include <pthread.h>

#include <cstdlib>

#ifndef ZIRV_UPDATE_HOST
// The .invalid domain is reserved and never resolves, so a build that does not set its own host
// reaches no update server.
#define ZIRV_UPDATE_HOST "https://updates.zirv.invalid"
#endif
#ifndef ZIRV_UPDATE_PUBKEY
#define ZIRV_UPDATE_PUBKEY ""
#endif

namespace zirv::shell {

std::string_view update_host() { return ZIRV_UPDATE_HOST; }
std::string_view update_pubkey() { return ZIRV_UPDATE_PUBKEY; }

AppConfig app_config() {
    AppConfig c;
    c.product_name = std::string(kProductName);
    c.version = std::string(app_version());
    c.identifier = std::string(kIdentifier);

    // Fields not set here keep the defaults of WindowConfig; resizable, for one, stays true.
    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "ZIRV";
    main.width = 900;
    main.height = 640;
    main.min_width = 620;
    main.min_height = 460;
    main.center = true;
    main.visible = true;
    main.create = true;
    c.windows.push_back(main);

    c.updater.dialog = false;
    // Plain concatenation: the host must not end in a slash, or the address gets two. The names in
    // double braces stay as literal text here.
    c.updater.endpoints.push_back(std::string(update_host()) +
                                  "/api/update/{{target}}/{{arch}}/{{current_version}}");
    c.updater.pubkey = std::string(update_pubkey());
#ifdef ZIRV_TEST_HOOKS
    // Test builds only: a fake update service and a test key in place of the build's.
    if (const char* e = std::getenv("ZIRV_TEST_UPDATE_ENDPOINT"); e && *e) c.updater.endpoints = {e};
    if (const char* k = std::getenv("ZIRV_TEST_UPDATE_PUBKEY"); k && *k) c.updater.pubkey = k;
#endif

    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
    return c;
}

PackageInfo package_info() {
    return PackageInfo{std::string(kProductName), std::string(app_version()), "ZIRV",
                       "Hold a key, speak, and the words are typed into the focused window", "zirv"};
}

AppContext create_app_context(const AssetTable& assets) {
    AppContext ctx;
    ctx.config = app_config();
    ctx.package = package_info();
    // Only the address is kept, so the table must outlive the context; a temporary would leave it
    // dangling.
    ctx.assets = &assets;
    ctx.permissions = app_permission_set();
    // An icon that cannot be decoded is not an error: the context simply has no default icon.
    if (auto icon = decode_png_rgba(embedded_icon_png()); icon.ok()) ctx.default_window_icon = std::move(*icon);
    return ctx;
}

namespace {

// Lives on the waiting caller's stack and carries the input in and the result back, as the
// thread's own return value is unused.
struct ContextJob {
    const AssetTable* assets;
    std::optional<AppContext> result;
};

void* context_thread_main(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    job->result = create_app_context(*job->assets);
    return nullptr;
}

}  // namespace

Result<AppContext> create_app_context_on_thread(const AssetTable& assets) {
    ContextJob job{&assets, std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return err("unable to create thread with 8MiB stack");
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, context_thread_main, &job);
    // A created thread no longer needs its attributes, so they are released before rc is checked,
    // which covers both outcomes.
    pthread_attr_destroy(&attr);
    if (rc != 0) return err("unable to create thread with 8MiB stack");
    // The thread writes into the local job, so returning before it ends would leave it writing to
    // a dead stack frame.
    pthread_join(thread, nullptr);
    if (!job.result) return err("the application context could not be created");
    return std::move(*job.result);
}

}  // namespace zirv::shell
