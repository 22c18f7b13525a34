// The GTK3 + WebKitGTK 4.1 implementation of the framework, private to this folder. Its files,
// one job each, share the types declared here:
//
//   app.cpp     the application: its event loop and main-thread calls, tasks, the window table,
//               start (web context, asset scheme, configured windows, setup hook) and end
//   window.cpp  the GtkWindow with its web view: the view's settings, navigation policy and
//               signals; shaping a transparent window to what its page draws and following the
//               compositor (the inline parts of GtkWindowImpl below)
//   bridge.cpp  the page bridge: the script message handler with reply, event delivery to pages,
//               the application scheme serving the embedded assets
//   tray.cpp    the tray: the icon's folder and what killed runs left of it, the indicator
//               subclass with its classic-tray fallback, tray host detection, the menu
//   hooks.cpp   the entry points tests use (scripts in pages, tray items and clicks, closing)
//   script_dialog.cpp, test_hook_server.cpp   the pages' dialogs; the test-driver socket
//
// Housekeeping without GTK lives outside the folder (startup ids: shell/single_instance.h).
#pragma once

#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
// Xlib's macros of these names would shadow ours.
#undef Status
#undef Bool

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "shell/bridge.h"
#include "shell/drawn_area.h"
#include "shell/gtk/run.h"
#include "shell/gtk/script_dialog.h"
#include "shell/gtk/test_hook_server.h"
#include "shell/single_instance.h"
#include "util/console.h"
#include "util/thread.h"

namespace zirv::shell::gtk {

constexpr const char* kScheme = "zirv";
constexpr const char* kHandler = "zirv";

class GtkApp;
extern GtkApp* g_app;  // the one running application (one per process)
extern std::mutex g_app_mutex;

constexpr std::string_view kTrayDirPrefix = "zirv-tray-";
constexpr const char* kTrayIconFile = "zirv-tray.png";

// bridge.cpp
bool is_app_uri(std::string_view uri);
std::string app_url(std::string_view page);
// The whole text of a string the page posted (UTF-8), NUL bytes included.
std::string page_text(JSCValue* value);

// app.cpp
// Runs queued closures on the main loop, in the order they were queued.
void post_to_main(std::function<void()> fn);
GdkPixbuf* pixbuf_from(const Image& img);

// tray.cpp
bool xembed_tray_present();

// What the status-notifier watcher last said about a registered host. It is asked once when first
// needed (start-up decides by it) and from then on only when the answer may have changed: when the
// watcher's name gets or loses its owner, when the watcher announces anything (a host registered),
// and, while a host is registered, when a name leaves the bus (the watcher announces no host that
// goes; hosts are known to it by their names). An answer never waits on the bus, so a slow or
// stalled watcher cannot hold up the event loop.
class StatusNotifierWatch {
public:
    // Main thread.
    bool present() {
        if (!started_) start();
        return present_;
    }

private:
    void start();

    // Asks again without waiting; only the answer to the latest question counts.
    void ask();

    bool started_ = false;
    bool present_ = false;
    uint64_t asked_ = 0;
    GDBusConnection* bus_ = nullptr;  // kept for the process's life, like the watch itself
};

class GtkWindowImpl;

class Events : public EventSink {
public:
    explicit Events(GtkApp& app) : app_(app) {}
    bool emit(std::string_view event, std::string payload_json) override;

private:
    GtkApp& app_;
};

class GtkApp : public AppHandle {
public:
    GtkApp(AppContext ctx, Builder builder, std::vector<std::string> args)
        : ctx_(std::move(ctx)),
          builder_(std::move(builder)),
          args_(std::move(args)),
          bridge_(ctx_.permissions, builder_, [this](std::vector<Delivery> d) { deliver(std::move(d)); }),
          events_(*this),
          main_thread_(std::this_thread::get_id()) {}

    ~GtkApp() override;

    Result<int> run();
    // Removes what the run left on disk (tray icon files, the test socket).
    void release_files();

    // AppHandle
    const AppContext& context() const override { return ctx_; }
    const std::vector<std::string>& args() const override { return args_; }
    std::shared_ptr<Window> get_window(std::string_view label) override;
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
    Status create_tray(TrayOptions options) override;
    std::optional<Image> default_window_icon() const override { return ctx_.default_window_icon; }
    bool tray_host_present() override {
        return on_main_sync<bool>([this] { return xembed_tray_present() || host_watch_.present(); }, true);
    }
    EventSink& events() override { return events_; }
    void exit(int code) override;
    bool run_on_main(std::function<void()> fn) override;
    void spawn_task(std::function<void()> fn) override;
    Status try_spawn_task(std::function<void()> fn) override;

    bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
    bool running() const { return running_.load(); }

    // Runs fn on the main thread and waits for it.
    template <class T>
    T on_main_sync(std::function<T()> fn, T failed);

    Bridge& bridge() { return bridge_; }
    Builder& builder() { return builder_; }
    std::shared_ptr<GtkWindowImpl> find(std::string_view label);
    // The view of a window other than `self`, whose web process a new view shares; null when
    // there is none yet.
    WebKitWebView* process_view(const GtkWindowImpl* self) const;
    void forget_window(const std::string& label);

    void serve_asset(WebKitURISchemeRequest* request);
    void on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* reply);
    void deliver(std::vector<Delivery> deliveries);

    Result<std::string> evaluate(std::string_view label, std::string_view script, std::chrono::milliseconds limit);
    Status activate_tray_item(std::string_view tray_id, std::string_view item_id);
    Status click_tray_icon(std::string_view tray_id);
    void tray_icon_clicked(AppIndicator* indicator);
    Status request_close(std::string_view label);

    WebKitWebContext* web_context() const { return web_context_; }
    // A compositing manager started or stopped: transparent windows change how they show.
    void compositing_changed();

protected:
    const std::map<std::type_index, std::any>& managed() const override { return builder_.managed; }

private:
    Result<std::shared_ptr<Window>> create_window_on_main(const WindowConfig& config);

    AppContext ctx_;
    Builder builder_;
    std::vector<std::string> args_;
    Bridge bridge_;
    Events events_;
    std::thread::id main_thread_;
    std::atomic<bool> running_{false};
    int exit_code_ = 0;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::shared_ptr<GtkWindowImpl>, std::less<>> windows_;

    struct Tray {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        std::map<std::string, GtkWidget*> items;
        TrayOptions options;
        std::string icon_dir;
    };
    std::map<std::string, std::unique_ptr<Tray>, std::less<>> trays_;
    std::unique_ptr<TestHookServer> hook_server_;
    StatusNotifierWatch host_watch_;
};

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
public:
    GtkWindowImpl(GtkApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
    ~GtkWindowImpl() override = default;

    const std::string& label() const override { return config_.label; }
    Status show() override {
        return op([this] {
            wanted_visible_ = true;
            if (follows_page()) return follow_page();
            gtk_widget_show_all(window_);
            if (config_.focused) gtk_window_present(GTK_WINDOW(window_));
        });
    }
    Status hide() override {
        return op([this] {
            wanted_visible_ = false;
            if (follows_page()) return follow_page();
            gtk_widget_hide(window_);
        });
    }
    Status set_focus() override {
        return op([this] {
            gtk_window_present(GTK_WINDOW(window_));
            gtk_widget_grab_focus(GTK_WIDGET(view_));
        });
    }
    Status set_focus_for_launch(std::string_view startup_id) override {
        return op([this, id = std::string(startup_id)] {
            GtkWindow* w = GTK_WINDOW(window_);
            guint32 time = startup_id_time(id);
            // Without a time from the launcher (a launch from a terminal), the launch is now: the
            // X server's current time stands for the user's request, so that the window manager
            // does not take the window for one that pushes itself in front.
            GdkWindow* gdk_window = gtk_widget_get_window(window_);
            if (time == 0 && gdk_window && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
            // Also ends the launcher's startup notification (its busy cursor).
            if (!id.empty()) gtk_window_set_startup_id(w, id.c_str());
            if (time != 0 && gdk_window && GDK_IS_X11_WINDOW(gdk_window)) gdk_x11_window_set_user_time(gdk_window, time);
            gtk_window_present_with_time(w, time);
            gtk_widget_grab_focus(GTK_WIDGET(view_));
        });
    }
    Status set_position(PhysicalPosition p) override {
        return op([this, p] {
            int scale = gtk_widget_get_scale_factor(window_);
            if (scale < 1) scale = 1;
            gtk_window_move(GTK_WINDOW(window_), p.x / scale, p.y / scale);
        });
    }
    Status set_ignore_cursor_events(bool ignore) override {
        return op([this, ignore] {
            if (ignore) {
                cairo_region_t* empty = cairo_region_create();
                gtk_widget_input_shape_combine_region(window_, empty);
                cairo_region_destroy(empty);
            } else {
                gtk_widget_input_shape_combine_region(window_, nullptr);
            }
        });
    }
    Result<std::optional<Monitor>> primary_monitor() override {
        using R = Result<std::optional<Monitor>>;
        return app_.on_main_sync<R>(
            [this]() -> R {
                if (!window_) return err("the window is gone");
                GdkDisplay* display = gtk_widget_get_display(window_);
                GdkMonitor* m = gdk_display_get_primary_monitor(display);
                if (!m) return std::optional<Monitor>{};
                GdkRectangle g, work;
                gdk_monitor_get_geometry(m, &g);
                gdk_monitor_get_workarea(m, &work);
                int scale = gdk_monitor_get_scale_factor(m);
                Monitor mon;
                const char* model = gdk_monitor_get_model(m);
                mon.name = model ? model : "";
                mon.scale_factor = scale;
                mon.position = {g.x * scale, g.y * scale};
                mon.size = {uint32_t(g.width * scale), uint32_t(g.height * scale)};
                mon.work_position = {work.x * scale, work.y * scale};
                mon.work_size = {uint32_t(std::max(work.width, 0) * scale), uint32_t(std::max(work.height, 0) * scale)};
                return std::optional<Monitor>{mon};
            },
            err("the event loop is not running"));
    }
    Result<bool> is_visible() override {
        return app_.on_main_sync<Result<bool>>(
            [this]() -> Result<bool> {
                if (!window_) return err("the window is gone");
                // A window off the screen while its page draws nothing is still shown.
                if (follows_page()) return wanted_visible_;
                return bool(gtk_widget_get_visible(window_));
            },
            err("the event loop is not running"));
    }
    Result<PhysicalSize> inner_size() override {
        return app_.on_main_sync<Result<PhysicalSize>>(
            [this]() -> Result<PhysicalSize> {
                if (!window_) return err("the window is gone");
                int w = 0, h = 0;
                gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
                int s = gtk_widget_get_scale_factor(window_);
                return PhysicalSize{uint32_t(w * s), uint32_t(h * s)};
            },
            err("the event loop is not running"));
    }
    Result<PhysicalPosition> outer_position() override {
        return app_.on_main_sync<Result<PhysicalPosition>>(
            [this]() -> Result<PhysicalPosition> {
                if (!window_) return err("the window is gone");
                int x = 0, y = 0;
                gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
                int s = gtk_widget_get_scale_factor(window_);
                return PhysicalPosition{x * s, y * s};
            },
            err("the event loop is not running"));
    }
    Result<double> scale_factor() override {
        return app_.on_main_sync<Result<double>>(
            [this]() -> Result<double> {
                if (!window_) return err("the window is gone");
                return double(gtk_widget_get_scale_factor(window_));
            },
            err("the event loop is not running"));
    }

    Status build();
    void destroyed() {
        window_ = nullptr;
        view_ = nullptr;
    }

    // A transparent window's page reported what it draws.
    void page_drew(std::optional<DrawnArea> area) {
        drawn_ = area;
        follow_page();
    }

    // Where a compositing manager blends a transparent window's clear pixels away, the window is
    // on the screen whenever the program shows it. Without one those pixels show black: the
    // window is then cut to what its page draws and is off the screen while that is nothing. A
    // window made to be cut is cut in either case.
    //
    // A window that leaves the screen goes with the shape it had and keeps it while it is away:
    // shaped to the whole window first, a compositor would paint the whole (opaque) window for a
    // frame as it goes. It takes its new shape before it comes back.
    void follow_page() {
        if (!window_ || !follows_page()) return;
        const bool blended = !config_.cut_to_drawn_area && gdk_screen_is_composited(gtk_widget_get_screen(window_));
        const bool on_screen = wanted_visible_ && (blended || drawn_.has_value());
        if (!on_screen) {
            if (gtk_widget_get_visible(window_)) gtk_widget_hide(window_);
            return;
        }
        cut_to(blended ? std::nullopt : drawn_);
        if (!gtk_widget_get_visible(window_)) {
            gtk_widget_show_all(window_);
            if (config_.focused) gtk_window_present(GTK_WINDOW(window_));
        }
    }
    bool follows_page() const { return config_.transparent || config_.cut_to_drawn_area; }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;

private:
    Status op(std::function<void()> fn) {
        return app_.on_main_sync<Status>(
            [this, fn]() -> Status {
                if (!window_) return err("the window is gone");
                fn();
                return {};
            },
            err("the event loop is not running"));
    }

    // The window's shape: the whole window (none), or the pixels of `area`.
    void cut_to(const std::optional<DrawnArea>& area) {
        if (area == cut_) return;
        cut_ = area;
        if (!area) {
            gtk_widget_shape_combine_region(window_, nullptr);
            return;
        }
        cairo_region_t* region = cairo_region_create();
        for (const PixelRect& band : drawn_pixels(*area)) {
            cairo_rectangle_int_t r{band.x, band.y, band.width, band.height};
            cairo_region_union_rectangle(region, &r);
        }
        gtk_widget_shape_combine_region(window_, region);
        cairo_region_destroy(region);
    }

    GtkApp& app_;
    WindowConfig config_;
    bool wanted_visible_ = config_.visible;  // what the program asked for last
    std::optional<DrawnArea> drawn_;          // what the page draws; nothing until it says
    std::optional<DrawnArea> cut_;            // the shape set on the window
};

template <class T>
T GtkApp::on_main_sync(std::function<T()> fn, T failed) {
    if (on_main_thread()) return fn();
    if (!running()) return failed;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_to_main([fn, promise] { promise->set_value(fn()); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return failed;
    return future.get();
}

}  // namespace zirv::shell::gtk
