// The tray: the icon's folder and what killed runs left of it, tray host detection, the indicator
// subclass with its classic-tray fallback, and the menu.
#include "shell/gtk/private.h"

#include <gdk/gdkx.h>
// Xlib's macros of these names would shadow ours.
#undef Status
#undef Bool
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace zirv::shell::gtk {

namespace {

constexpr std::string_view kTrayDirPrefix = "zirv-tray-";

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

}  // namespace

void StatusNotifierWatch::start() {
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
void StatusNotifierWatch::ask() {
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

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
}

namespace {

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

void on_fallback_activate(GtkStatusIcon*, gpointer indicator) {
    if (g_app) g_app->tray_icon_clicked(static_cast<AppIndicator*>(indicator));
}

}  // namespace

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

}  // namespace zirv::shell::gtk
