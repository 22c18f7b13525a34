// The GtkWindow with its web view: building it, the view's settings, navigation policy and
// signals, showing, focus and size queries; shaping a transparent window to what its page draws
// and following the compositor.
#include "shell/gtk/private.h"

#include <gdk/gdkx.h>
// Xlib's macros of these names would shadow ours.
#undef Status
#undef Bool

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/drawn_area.h"
#include "shell/gtk/script_dialog.h"
#include "shell/single_instance.h"

namespace zirv::shell::gtk {

namespace {

// A window's page stays the program's own: it navigates only within the application scheme and
// opens no windows.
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

}  // namespace

// ---- windows ---------------------------------------------------------------------------------

Status GtkWindowImpl::show() {
    return op([this] {
        wanted_visible_ = true;
        if (follows_page()) return follow_page();
        gtk_widget_show_all(window_);
        if (config_.focused) gtk_window_present(GTK_WINDOW(window_));
    });
}

Status GtkWindowImpl::hide() {
    return op([this] {
        wanted_visible_ = false;
        if (follows_page()) return follow_page();
        gtk_widget_hide(window_);
    });
}

Status GtkWindowImpl::set_focus() {
    return op([this] {
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    });
}

Status GtkWindowImpl::set_focus_for_launch(std::string_view startup_id) {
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

Status GtkWindowImpl::set_position(PhysicalPosition p) {
    return op([this, p] {
        int scale = gtk_widget_get_scale_factor(window_);
        if (scale < 1) scale = 1;
        gtk_window_move(GTK_WINDOW(window_), p.x / scale, p.y / scale);
    });
}

Status GtkWindowImpl::set_ignore_cursor_events(bool ignore) {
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

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() {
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

Result<bool> GtkWindowImpl::is_visible() {
    return app_.on_main_sync<Result<bool>>(
        [this]() -> Result<bool> {
            if (!window_) return err("the window is gone");
            // A window off the screen while its page draws nothing is still shown.
            if (follows_page()) return wanted_visible_;
            return bool(gtk_widget_get_visible(window_));
        },
        err("the event loop is not running"));
}

Result<PhysicalSize> GtkWindowImpl::inner_size() {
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

Result<PhysicalPosition> GtkWindowImpl::outer_position() {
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

Result<double> GtkWindowImpl::scale_factor() {
    return app_.on_main_sync<Result<double>>(
        [this]() -> Result<double> {
            if (!window_) return err("the window is gone");
            return double(gtk_widget_get_scale_factor(window_));
        },
        err("the event loop is not running"));
}

Status GtkWindowImpl::op(std::function<void()> fn) {
    return app_.on_main_sync<Status>(
        [this, fn]() -> Status {
            if (!window_) return err("the window is gone");
            fn();
            return {};
        },
        err("the event loop is not running"));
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
                             auto* self = static_cast<GtkWindowImpl*>(data);
                             int width = 0;
                             int height = 0;
                             if (self->window_) gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
                             auto area = parse_drawn_area(page_text(value), width, height);
                             if (area) self->page_drew(*area);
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

void GtkWindowImpl::destroyed() {
    window_ = nullptr;
    view_ = nullptr;
}

void GtkWindowImpl::page_drew(std::optional<DrawnArea> area) {
    drawn_ = area;
    follow_page();
}

// ---- shaping to the drawn area ---------------------------------------------------------------

// Where a compositing manager blends a transparent window's clear pixels away, the window is
// on the screen whenever the program shows it. Without one those pixels show black: the
// window is then cut to what its page draws and is off the screen while that is nothing. A
// window made to be cut is cut in either case.
//
// A window that leaves the screen goes with the shape it had and keeps it while it is away:
// shaped to the whole window first, a compositor would paint the whole (opaque) window for a
// frame as it goes. It takes its new shape before it comes back.
void GtkWindowImpl::follow_page() {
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

void GtkWindowImpl::cut_to(const std::optional<DrawnArea>& area) {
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

}  // namespace zirv::shell::gtk
