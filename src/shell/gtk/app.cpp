// The application: event loop, main-thread calls, tasks, the window table, start and end.
#include "shell/gtk/private.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/console.h"
#include "util/thread.h"

namespace zirv::shell::gtk {

GtkApp* g_app = nullptr;  // the one running application (one per process)
std::mutex g_app_mutex;

void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GdkPixbuf* pixbuf_from(const Image& img) {
    if (img.width == 0 || img.height == 0 || img.rgba.size() != size_t(img.width) * img.height * 4)
        return nullptr;
    GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(img.width),
                                              int(img.height), int(img.width) * 4);
    g_bytes_unref(bytes);
    return pb;
}

// ---- the application -------------------------------------------------------------------------

GtkApp::~GtkApp() { release_files(); }

void GtkApp::release_files() {
    hook_server_.reset();
    for (auto& [id, tray] : trays_) {
        if (!tray->icon_dir.empty()) {
            std::string icon = tray->icon_dir + "/" + kTrayIconFile;
            g_remove(icon.c_str());
            g_rmdir(tray->icon_dir.c_str());
            tray->icon_dir.clear();
        }
    }
}

WebKitWebView* GtkApp::process_view(const GtkWindowImpl* self) const {
    for (const auto& [label, w] : windows_)
        if (w.get() != self && w->view_) return w->view_;
    return nullptr;
}

void GtkApp::compositing_changed() {
    for (const auto& [label, w] : windows_) w->follow_page();
}

std::shared_ptr<GtkWindowImpl> GtkApp::find(std::string_view label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

void GtkApp::forget_window(const std::string& label) {
    bridge_.listeners().clear(label);
    windows_.erase(label);
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
    return on_main_sync<std::shared_ptr<Window>>(
        [this, l = std::string(label)]() -> std::shared_ptr<Window> { return find(l); }, nullptr);
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
    using R = Result<std::shared_ptr<Window>>;
    return on_main_sync<R>([this, config]() -> R { return create_window_on_main(config); },
                           err("the event loop is not running"));
}

Result<std::shared_ptr<Window>> GtkApp::create_window_on_main(const WindowConfig& config) {
    if (config.label.empty()) return err("a window needs a label");
    if (find(config.label)) return err("a window with the label `" + config.label + "` already exists");
    auto w = std::make_shared<GtkWindowImpl>(*this, config);
    windows_.emplace(config.label, w);
    if (Status s = w->build(); !s) {
        windows_.erase(config.label);
        return err(s.error());
    }
    return std::shared_ptr<Window>(w);
}

void GtkApp::exit(int code) {
    if (on_main_thread()) {
        exit_code_ = code;
        if (running_.exchange(false)) gtk_main_quit();
        return;
    }
    post_to_main([this, code] { exit(code); });
}

bool GtkApp::run_on_main(std::function<void()> fn) {
    if (!running()) return false;
    post_to_main(std::move(fn));
    return true;
}

void GtkApp::spawn_task(std::function<void()> fn) {
    if (Status s = try_spawn_task(std::move(fn)); !s) err_line("[task] 処理を開始できません: " + s.error());
}

Status GtkApp::try_spawn_task(std::function<void()> fn) { return try_spawn_named("zirv-task", std::move(fn)); }

namespace {

// Test builds: ZIRV_TEST_WEB_MEMORY_LIMIT_MB=N makes the web process hold itself to N MB (WebKit
// looks every second and, past a third of it, lets go of its caches, collects script garbage and
// gives free memory back), so that the memory bench can tell what the pages keep from what WebKit
// keeps only because nothing asks it to let go.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* data) {
    const char* limit = test_hooks_built() ? g_getenv("ZIRV_TEST_WEB_MEMORY_LIMIT_MB") : nullptr;
    const guint64 mb = limit ? g_ascii_strtoull(limit, nullptr, 10) : 0;
    if (mb == 0 || mb > G_MAXUINT) return webkit_web_context_new_with_website_data_manager(data);
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, guint(mb));
    webkit_memory_pressure_settings_set_poll_interval(pressure, 1.0);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    return context;
}

// A termination signal (a logout, `kill`, Ctrl+C in the terminal, the terminal closing) ends the
// program as its tray's quit does, so that its end runs and the exit code is 0. GLib only notes
// the signal in its handler and dispatches it here on the main loop. A signal that the program
// was started with ignored (nohup, a background job) stays ignored.
void end_on_termination_signals(GtkApp& app) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (sig != SIGTERM && ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
                static_cast<GtkApp*>(self)->exit(0);
                return G_SOURCE_CONTINUE;
            },
            &app);
    }
}

}  // namespace

Result<int> GtkApp::run() {
    // Per-user data of the web views lives in folders named by the identifier.
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + ctx_.config.identifier;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + ctx_.config.identifier;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = new_web_context(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        web_context_, kScheme,
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_asset(request); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    if (GdkScreen* screen = gdk_screen_get_default())
        g_signal_connect(screen, "composited-changed",
                         G_CALLBACK(+[](GdkScreen*, gpointer self) { static_cast<GtkApp*>(self)->compositing_changed(); }),
                         this);

    if (ctx_.default_window_icon) {
        if (GdkPixbuf* pb = pixbuf_from(*ctx_.default_window_icon)) {
            gtk_window_set_default_icon(pb);
            g_object_unref(pb);
        }
    }

    running_ = true;
    end_on_termination_signals(*this);
    if (test_hooks_built()) {
        if (const char* path = g_getenv("ZIRV_TEST_HOOK_SOCKET"); path && *path) {
            hook_server_ = start_test_hook_server(path);
            if (!hook_server_) err_line(std::string("[shell] test hook socket not available: ") + path);
        }
    }

    for (const auto& w : ctx_.config.windows) {
        if (!w.create) continue;
        if (auto r = create_window_on_main(w); !r) {
            running_ = false;
            return err("Failed to setup app: " + r.error());
        }
    }
    if (builder_.setup) {
        if (Status s = builder_.setup(*this); !s) {
            running_ = false;
            return err("Failed to setup app: " + s.error());
        }
    }
    if (running_) gtk_main();
    running_ = false;
    return exit_code_;
}

}  // namespace zirv::shell::gtk

namespace zirv::shell {

using gtk::GtkApp;
using gtk::g_app;
using gtk::g_app_mutex;

// ---- entry points ----------------------------------------------------------------------------

Result<int> run_application(AppContext context, Builder builder, std::vector<std::string> args) {
    {
        std::lock_guard lock(g_app_mutex);
        if (g_app) return err("the application is already running");
    }
    if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
    auto app = std::make_unique<GtkApp>(std::move(context), std::move(builder), std::move(args));
    {
        std::lock_guard lock(g_app_mutex);
        g_app = app.get();
    }
    Result<int> r = app->run();
    app->release_files();
    // Windows are left to the process's end: destroying them here would run window hooks while
    // the program is exiting.
    {
        std::lock_guard lock(g_app_mutex);
        g_app = nullptr;
    }
    app.release();  // NOLINT: the toolkit still refers to it until the process ends
    return r;
}

}  // namespace zirv::shell
