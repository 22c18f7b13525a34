// The framework on GTK3 + WebKitGTK 4.1: windows with web views, the application scheme serving
// the embedded page, the page bridge (script message handler with reply), events to pages, the
// tray icon (AppIndicator) and the event loop.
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
#include "util/console.h"
#include "util/thread.h"

namespace zirv::shell {

namespace {

constexpr const char* kScheme = "zirv";
constexpr const char* kHandler = "zirv";

class GtkApp;
GtkApp* g_app = nullptr;  // the one running application (one per process)
std::mutex g_app_mutex;

bool is_app_uri(std::string_view uri) {
    std::string prefix = std::string(kAppOrigin) + "/";
    return uri.substr(0, prefix.size()) == prefix;
}

std::string app_url(std::string_view page) {
    if (is_app_uri(page)) return std::string(page);
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return std::string(kAppOrigin) + "/" + std::string(page);
}

constexpr std::string_view kTrayDirPrefix = "zirv-tray-";
constexpr const char* kTrayIconFile = "zirv-tray.png";

// Where the tray icon's folder goes: the user's runtime folder when it is a private one (it goes
// away with the session), else the temporary folder.
std::string tray_icon_base() {
    const char* run = g_getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    if (run && g_path_is_absolute(run) && ::lstat(run, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
        return run;
    return g_get_tmp_dir();
}

// Removes the icon folders that earlier runs of this user left in `base` when they were killed
// before they could remove their own. Each folder names the process that made it
// ("zirv-tray-<pid>-XXXXXX"); folders of processes still running are left alone.
void remove_tray_leftovers(const std::string& base) {
    GDir* dir = g_dir_open(base.c_str(), 0, nullptr);
    if (!dir) return;
    while (const char* entry = g_dir_read_name(dir)) {
        std::string_view name(entry);
        if (!name.starts_with(kTrayDirPrefix)) continue;
        std::string_view rest = name.substr(kTrayDirPrefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string_view::npos ||
            !std::all_of(rest.begin(), rest.begin() + dash, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = base + "/" + std::string(name);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        g_remove((path + "/" + kTrayIconFile).c_str());
        g_rmdir(path.c_str());
    }
    g_dir_close(dir);
}

// Runs queued closures on the main loop, in the order they were queued.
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

// The user time a startup-notification id carries ("..._TIME<X server time>"); 0 when none.
guint32 startup_id_time(std::string_view id) {
    size_t at = id.rfind("_TIME");
    if (at == std::string_view::npos) return 0;
    guint64 t = 0;
    size_t i = at + 5;
    for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i) t = t * 10 + guint64(id[i] - '0');
    if (i == at + 5 || t > G_MAXUINT32) return 0;
    return guint32(t);
}

// Whether something on the desktop shows tray icons: a status-notifier host registered with the
// watcher on the session bus, or a classic system tray owning its selection on the X screen.

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// The watcher's answer to IsStatusNotifierHostRegistered (in a Get reply); false for anything else.
bool host_registered_in(GVariant* reply) {
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return present;
}

GVariant* host_registered_question() {
    return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
}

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
    void start() {
        started_ = true;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus_) return;
        g_dbus_connection_signal_subscribe(
            bus_, kWatcherName, nullptr, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer self) {
                static_cast<StatusNotifierWatch*>(self)->ask();
            },
            this, nullptr);
        g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* change,
               gpointer self) {
                auto* watch = static_cast<StatusNotifierWatch*>(self);
                const gchar* new_owner = "";
                if (g_variant_is_of_type(change, G_VARIANT_TYPE("(sss)")))
                    g_variant_get(change, "(&s&s&s)", nullptr, nullptr, &new_owner);
                if (watch->present_ && *new_owner == '\0') watch->ask();
            },
            this, nullptr);
        g_bus_watch_name_on_connection(
            bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                static_cast<StatusNotifierWatch*>(self)->ask();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* watch = static_cast<StatusNotifierWatch*>(self);
                ++watch->asked_;  // an answer still on its way is older than this
                watch->present_ = false;
            },
            this, nullptr);
        // The first answer is waited for: start-up decides by it. No auto-start: a watcher that
        // nobody runs must not be started (or waited for) here.
        present_ = host_registered_in(g_dbus_connection_call_sync(
            bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_registered_question(),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
    }

    // Asks again without waiting; only the answer to the latest question counts.
    void ask() {
        const uint64_t question = ++asked_;
        struct Pending {
            StatusNotifierWatch* watch;
            uint64_t question;
        };
        g_dbus_connection_call(
            bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", host_registered_question(),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
            [](GObject* bus, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                const bool present = host_registered_in(reply);
                if (pending->question == pending->watch->asked_) pending->watch->present_ = present;
            },
            new Pending{this, question});
    }

    bool started_ = false;
    bool present_ = false;
    uint64_t asked_ = 0;
    GDBusConnection* bus_ = nullptr;  // kept for the process's life, like the watch itself
};

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
}

class GtkWindowImpl;

// ---- tray indicator --------------------------------------------------------------------------
//
// Where the desktop has no status-notifier host, the indicator falls back to a classic tray icon,
// which does report clicks. This subclass makes that icon itself and takes its left click: it
// becomes a click event for the program instead of opening the menu (the menu stays on the right
// button).

struct ZirvIndicator {
    AppIndicator parent;
};
struct ZirvIndicatorClass {
    AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(ZirvIndicator, zirv_indicator, APP_INDICATOR_TYPE)

void on_fallback_activate(GtkStatusIcon*, gpointer indicator);

// The indicator's own fallback names its icon after making it, and naming a made icon builds the
// icon's window a second time: a tray that docks it then makes GDK complain (a critical about
// toplevel updates), at start or whenever a tray comes later. Made here, the icon gets everything
// before it is first shown and keeps its one window. The icon and menu never change afterwards,
// so the indicator's status and icon signals need no counterpart.
GtkStatusIcon* zirv_indicator_fallback(AppIndicator* self) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (const gchar* folder = app_indicator_get_icon_theme_path(self)) {
        gchar** path = nullptr;
        gint count = 0;
        gtk_icon_theme_get_search_path(theme, &path, &count);
        bool known = false;
        for (gint i = 0; i < count && !known; ++i) known = g_strcmp0(path[i], folder) == 0;
        g_strfreev(path);
        if (!known) gtk_icon_theme_append_search_path(theme, folder);
    }
    const gchar* title = app_indicator_get_title(self);
    auto* icon = GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "icon-name", app_indicator_get_icon(self),
                                              "title", title ? title : "", nullptr));
    g_signal_connect(icon, "activate", G_CALLBACK(on_fallback_activate), self);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer indicator) {
                         if (GtkMenu* menu = app_indicator_get_menu(static_cast<AppIndicator*>(indicator)))
                             gtk_menu_popup_at_pointer(menu, nullptr);
                     }),
                     self);
    g_object_set_data(G_OBJECT(self), "zirv-status-icon", icon);
    return icon;
}

void zirv_indicator_unfallback(AppIndicator* self, GtkStatusIcon* icon) {
    g_object_set_data(G_OBJECT(self), "zirv-status-icon", nullptr);
    APP_INDICATOR_CLASS(zirv_indicator_parent_class)->unfallback(self, icon);
}

void zirv_indicator_class_init(ZirvIndicatorClass* klass) {
    AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
    base->fallback = zirv_indicator_fallback;
    base->unfallback = zirv_indicator_unfallback;
}

void zirv_indicator_init(ZirvIndicator*) {}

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

void on_fallback_activate(GtkStatusIcon*, gpointer indicator) {
    if (g_app) g_app->tray_icon_clicked(static_cast<AppIndicator*>(indicator));
}

// ---- the application -------------------------------------------------------------------------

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

bool Events::emit(std::string_view event, std::string payload_json) {
    if (payload_json.empty()) payload_json = "null";
    if (!valid_json(payload_json) || !app_.running()) return false;
    // Deliveries are worked out and sent on the main thread, in the order events were emitted.
    return app_.run_on_main([this, e = std::string(event), p = std::move(payload_json)]() mutable {
        app_.bridge().emit(e, std::move(p));
    });
}

void GtkApp::deliver(std::vector<Delivery> deliveries) {
    // Called on the main thread (see Events::emit and the event commands).
    for (auto& d : deliveries) {
        auto w = find(d.window_label);
        if (!w || !w->view_) continue;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert_value(&dict, "g", g_variant_new_string(d.page.c_str()));
        g_variant_dict_insert_value(&dict, "h", g_variant_new_uint32(d.handler));
        g_variant_dict_insert_value(&dict, "e", g_variant_new_string(d.event.c_str()));
        g_variant_dict_insert_value(&dict, "i", g_variant_new_double(double(d.event_id)));
        g_variant_dict_insert_value(&dict, "p", g_variant_new_string(d.payload_json.c_str()));
        webkit_web_view_call_async_javascript_function(
            w->view_, "return window.__ZIRV_DELIVER__ ? window.__ZIRV_DELIVER__(g, h, e, i, p) : false;", -1,
            g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    Result<std::string> body = err("not found");
    if (is_app_uri(uri) && ctx_.assets) {
        if (path.empty() || path == "/") path = "/index.html";
        body = ctx_.assets->load(path);
    }
    bool found = body.ok();
    std::string content = found ? std::move(*body) : std::string("Not Found");
    gsize size = content.size();
    GBytes* bytes = g_bytes_new(content.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    std::string type = found ? std::string(content_type_for(path)) : "text/plain; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void GtkApp::on_message(GtkWindowImpl& window, JSCValue* value, WebKitScriptMessageReply* reply) {
    // The reply goes back to the page on the main thread whenever the responder is answered.
    webkit_script_message_reply_ref(reply);
    // The answer must be a value of the JavaScript context the message came from: a value of any
    // other context handed to the reply corrupts WebKit's heap (the program dies some hundred
    // replies later). The message value keeps that context alive until the answer is made.
    g_object_ref(value);
    std::string label = window.label();
    Responder responder([this, reply, value](bool ok, std::string json) {
        auto answer = [reply, value, ok, json = std::move(json)] {
            std::string text = (ok ? "1" : "0") + json;
            JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
        };
        if (on_main_thread()) answer();
        else post_to_main(std::move(answer));
    });

    BridgeRequest req;
    req.window_label = label;
    const char* page_uri = window.view_ ? webkit_web_view_get_uri(window.view_) : nullptr;
    req.local_origin = page_uri && is_app_uri(page_uri);
    if (!jsc_value_is_string(value)) {
        responder.reject_text("malformed call");
        return;
    }
    // The arguments go on as the text the page sent: the command's own reader sees every key the
    // page gave, and no general parser walks their nesting.
    char* raw = jsc_value_to_string(value);
    auto msg = read_page_message(raw ? raw : "");
    g_free(raw);
    if (!msg) {
        responder.reject_text("malformed call");
        return;
    }
    req.command = std::move(msg->command);
    req.page = std::move(msg->page);
    req.args_json = std::move(msg->args_json);
    bridge_.handle(*this, std::move(req), std::move(responder));
}

Status GtkApp::create_tray(TrayOptions options) {
    return on_main_sync<Status>(
        [this, options = std::move(options)]() mutable -> Status {
            if (options.id.empty()) return err("a tray icon needs an id");
            if (trays_.count(options.id)) return err("a tray icon with the id `" + options.id + "` already exists");
            auto tray = std::make_unique<Tray>();
            GError* error = nullptr;
            const std::string base = tray_icon_base();
            remove_tray_leftovers(base);
            std::string dir = base + "/" + std::string(kTrayDirPrefix) + std::to_string(::getpid()) + "-XXXXXX";
            if (!g_mkdtemp_full(dir.data(), 0700))
                return err("cannot make a folder for the tray icon: " + std::string(g_strerror(errno)));
            tray->icon_dir = dir;
            std::string icon_path = tray->icon_dir + "/" + kTrayIconFile;
            if (GdkPixbuf* pb = pixbuf_from(options.icon)) {
                gdk_pixbuf_save(pb, icon_path.c_str(), "png", &error, nullptr);
                g_clear_error(&error);
                g_object_unref(pb);
            }
            tray->indicator = APP_INDICATOR(g_object_new(zirv_indicator_get_type(), "id", options.id.c_str(),
                                                         "category", "ApplicationStatus", "icon-name", "zirv-tray",
                                                         nullptr));
            app_indicator_set_icon_theme_path(tray->indicator, tray->icon_dir.c_str());
            app_indicator_set_icon_full(tray->indicator, "zirv-tray", options.tooltip.c_str());
            app_indicator_set_title(tray->indicator, options.tooltip.c_str());
            tray->menu = gtk_menu_new();
            Tray* raw_tray = tray.get();
            for (const auto& item : options.menu) {
                GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
                gtk_widget_set_sensitive(w, item.enabled);
                g_object_set_data_full(G_OBJECT(w), "zirv-id", g_strdup(item.id.c_str()), g_free);
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                     auto* t = static_cast<Tray*>(data);
                                     const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "zirv-id"));
                                     if (t->options.on_menu_event && g_app)
                                         t->options.on_menu_event(*g_app, MenuEvent{id ? id : ""});
                                 }),
                                 raw_tray);
                gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), w);
                tray->items[item.id] = w;
            }
            gtk_widget_show_all(tray->menu);
            app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
            app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
            tray->options = std::move(options);
            trays_.emplace(tray->options.id, std::move(tray));
            return {};
        },
        err("the event loop is not running"));
}

Result<std::string> GtkApp::evaluate(std::string_view label, std::string_view script,
                                     std::chrono::milliseconds limit) {
    if (on_main_thread()) return err("evaluate_in_window must not be called on the main thread");
    struct Pending {
        std::promise<Result<std::string>> promise;
    };
    auto pending = std::make_shared<Pending>();
    auto future = pending->promise.get_future();
    if (!run_on_main([this, pending, l = std::string(label), s = std::string(script)] {
            auto w = find(l);
            if (!w || !w->view_) {
                pending->promise.set_value(err("no window `" + l + "`"));
                return;
            }
            auto* keep = new std::shared_ptr<Pending>(pending);
            webkit_web_view_call_async_javascript_function(
                w->view_, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* src, GAsyncResult* res, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Pending>> p(static_cast<std::shared_ptr<Pending>*>(data));
                    GError* error = nullptr;
                    JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
                    if (!v) {
                        std::string msg = error ? error->message : "script failed";
                        g_clear_error(&error);
                        (*p)->promise.set_value(err(msg));
                        return;
                    }
                    std::string out = "null";
                    if (!jsc_value_is_undefined(v)) {
                        char* j = jsc_value_to_json(v, 0);
                        if (j) out = j;
                        g_free(j);
                    }
                    g_object_unref(v);
                    (*p)->promise.set_value(out);
                },
                keep);
        }))
        return err("the event loop is not running");
    if (future.wait_for(limit) != std::future_status::ready) return err("the script did not finish in time");
    return future.get();
}

Status GtkApp::activate_tray_item(std::string_view tray_id, std::string_view item_id) {
    return on_main_sync<Status>(
        [this, t = std::string(tray_id), i = std::string(item_id)]() -> Status {
            auto it = trays_.find(t);
            if (it == trays_.end()) return err("no tray icon `" + t + "`");
            auto item = it->second->items.find(i);
            if (item == it->second->items.end()) return err("no menu item `" + i + "`");
            gtk_menu_item_activate(GTK_MENU_ITEM(item->second));
            return {};
        },
        err("the event loop is not running"));
}

void GtkApp::tray_icon_clicked(AppIndicator* indicator) {
    for (auto& [id, tray] : trays_) {
        if (tray->indicator != indicator) continue;
        if (tray->options.menu_on_left_click) {
            gtk_menu_popup_at_pointer(GTK_MENU(tray->menu), nullptr);
            return;
        }
        if (tray->options.on_icon_event)
            tray->options.on_icon_event(*this, TrayIconEvent{TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
        return;
    }
}

Status GtkApp::click_tray_icon(std::string_view tray_id) {
    return on_main_sync<Status>(
        [this, t = std::string(tray_id)]() -> Status {
            auto it = trays_.find(t);
            if (it == trays_.end()) return err("no tray icon `" + t + "`");
            auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(it->second->indicator), "zirv-status-icon"));
            if (!icon) return err("the tray icon is shown by a status-notifier host, which reports no clicks");
            g_signal_emit_by_name(icon, "activate");
            return {};
        },
        err("the event loop is not running"));
}

Status GtkApp::request_close(std::string_view label) {
    return on_main_sync<Status>(
        [this, l = std::string(label)]() -> Status {
            auto w = find(l);
            if (!w || !w->window_) return err("no window `" + l + "`");
            gtk_window_close(GTK_WINDOW(w->window_));
            return {};
        },
        err("the event loop is not running"));
}

Result<int> GtkApp::run() {
    // Per-user data of the web views lives in folders named by the identifier.
    std::string data_dir = std::string(g_get_user_data_dir()) + "/" + ctx_.config.identifier;
    std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + ctx_.config.identifier;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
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

// ---- windows ---------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && (is_app_uri(uri) || std::string_view(uri) == "about:blank")) webkit_policy_decision_use(decision);
        else webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

Status GtkWindowImpl::build() {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = win;
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, config_.title.c_str());
    gtk_window_set_default_size(gw, int(std::lround(config_.width)), int(std::lround(config_.height)));
    if (config_.min_width || config_.min_height) {
        GdkGeometry geom{};
        geom.min_width = int(std::lround(config_.min_width.value_or(0)));
        geom.min_height = int(std::lround(config_.min_height.value_or(0)));
        gtk_window_set_geometry_hints(gw, nullptr, &geom, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gw, config_.resizable);
    // A window that cannot be resized takes its content's size, so the content asks for it.
    int fixed_w = int(std::lround(config_.width)), fixed_h = int(std::lround(config_.height));
    gtk_window_set_decorated(gw, config_.decorations);
    gtk_window_set_deletable(gw, config_.closable);
    gtk_window_set_keep_above(gw, config_.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, config_.skip_taskbar);
    gtk_window_set_accept_focus(gw, config_.focusable && config_.focused);
    gtk_window_set_focus_on_map(gw, config_.focused);
    if (config_.center) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
    if (config_.transparent && !config_.cut_to_drawn_area) {
        GdkScreen* screen = gtk_widget_get_screen(win);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
    }

    content_ = webkit_user_content_manager_new();
    std::string runtime = page_runtime_script(kHandler);
    WebKitUserScript* script = webkit_user_script_new(runtime.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + kHandler;
    g_signal_connect(content_, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         if (g_app) g_app->on_message(*self, value, reply);
                         return TRUE;
                     }),
                     this);

    if (follows_page()) {
        std::string drawn = std::string(kHandler) + "-drawn";
        g_signal_connect(content_, ("script-message-received::" + drawn).c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                             JSCValue* value = webkit_javascript_result_get_js_value(result);
                             if (!value || !jsc_value_is_string(value)) return;
                             char* text = jsc_value_to_string(value);
                             auto area = parse_drawn_area(text ? text : "");
                             g_free(text);
                             if (area) static_cast<GtkWindowImpl*>(data)->page_drew(*area);
                         }),
                         this);
        webkit_user_content_manager_register_script_message_handler(content_, drawn.c_str());
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, test_hooks_built());
    // The pages are small and flat: drawn on the processor they cost less than through the GL
    // compositor, which on machines without GPU acceleration renders every frame in software on
    // all cores. A transparent window needs the compositor: drawn without it, what the page once
    // painted stays behind where it later paints nothing (the view lays each new picture over the
    // last). A window cut to what its page draws shows no clear pixel, so it is drawn opaque.
    if (!config_.transparent || config_.cut_to_drawn_area)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Cue tones play without a click first.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // Every page of the program comes from the same origin and scheme handler: the views share
    // one web process (a view related to another runs in that one's process) instead of one
    // process each. Each keeps its own content manager, so its messages still name its window.
    // A related view takes its context from the view it is related to (naming both is an error).
    WebKitWebView* related = app_.process_view(this);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "settings",
                                         settings, "website-policies", policies,
                                         related ? "related-view" : "web-context",
                                         related ? static_cast<gpointer>(related) : app_.web_context(), nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(content_);  // the view holds it
    if (config_.cut_to_drawn_area) {
        // Shows where the page leaves its pixels clear (a rounded edge inside the cut) and for a
        // moment where the window has just come on the screen before the page's picture.
        GdkRGBA dark{0, 0, 0, 1};
        webkit_web_view_set_background_color(view_, &dark);
    } else if (config_.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (!config_.focusable) gtk_widget_set_can_focus(GTK_WIDGET(view_), FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    use_program_dialogs(view_, app_.context().config.product_name);
    if (!config_.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), fixed_w, fixed_h);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view_));

    g_signal_connect(win, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         if (!g_app) return FALSE;
                         auto keep = self->shared_from_this();
                         WindowEvent ev(WindowEventKind::CloseRequested);
                         if (auto& h = g_app->builder().on_window_event) h(*g_app, *self, ev);
                         return ev.close_prevented();
                     }),
                     this);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<GtkWindowImpl*>(data);
                         if (!g_app) return;
                         auto keep = self->shared_from_this();
                         self->destroyed();
                         WindowEvent ev(WindowEventKind::Destroyed);
                         if (auto& h = g_app->builder().on_window_event) h(*g_app, *self, ev);
                         g_app->forget_window(self->label());
                     }),
                     this);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         WindowEvent ev(WindowEventKind::Focused);
                         if (g_app && g_app->builder().on_window_event)
                             g_app->builder().on_window_event(*g_app, *static_cast<GtkWindowImpl*>(data), ev);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         WindowEvent ev(WindowEventKind::Unfocused);
                         if (g_app && g_app->builder().on_window_event)
                             g_app->builder().on_window_event(*g_app, *static_cast<GtkWindowImpl*>(data), ev);
                         return FALSE;
                     }),
                     this);

    webkit_web_view_load_uri(view_, app_url(config_.url).c_str());
    if (follows_page()) {
        gtk_widget_show(GTK_WIDGET(view_));
        gtk_widget_realize(win);
        follow_page();
    } else if (config_.visible) {
        gtk_widget_show_all(win);
    } else {
        gtk_widget_show(GTK_WIDGET(view_));
        gtk_widget_realize(win);
    }
    return {};
}

}  // namespace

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

namespace {
GtkApp* running_app() {
    std::lock_guard lock(g_app_mutex);
    return g_app && g_app->running() ? g_app : nullptr;
}
}  // namespace

Result<std::string> evaluate_in_window(std::string_view label, std::string_view script,
                                       std::chrono::milliseconds limit) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->evaluate(label, script, limit);
}

Status activate_tray_item(std::string_view tray_id, std::string_view item_id) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->activate_tray_item(tray_id, item_id);
}

Status click_tray_icon(std::string_view tray_id) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->click_tray_icon(tray_id);
}

Status request_window_close(std::string_view label) {
    GtkApp* app = running_app();
    if (!app) return err("the application is not running");
    return app->request_close(label);
}

bool test_hooks_built() {
#ifdef ZIRV_TEST_HOOKS
    return true;
#else
    return false;
#endif
}

}  // namespace zirv::shell
