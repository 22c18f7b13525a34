// The GTK3 + WebKitGTK 4.1 implementation of the framework, private to this folder. Its files,
// one job each, share the types declared here:
//
//   app.cpp     the application: its event loop and main-thread calls, tasks, the window table,
//               start (web context, asset scheme, configured windows, setup hook) and end
//   window.cpp  the GtkWindow with its web view: the view's settings, navigation policy and
//               signals, showing, focus and size queries; shaping a transparent window to what
//               its page draws and following the compositor
//   bridge.cpp  the page bridge: the script message handler with reply, event delivery to pages,
//               the application scheme serving the embedded assets
//   tray.cpp    the tray: the icon's folder and what killed runs left of it, the indicator
//               subclass with its classic-tray fallback, tray host detection, the menu
//   hooks.cpp   the entry points tests use (scripts in pages, tray items and clicks, closing)
//   script_dialog.cpp, test_hook_server.cpp   the pages' dialogs; the test-driver socket
//
// Housekeeping without GTK lives outside the folder (startup ids: shell/single_instance.h).
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/bridge.h"
#include "shell/drawn_area.h"
#include "shell/gtk/run.h"
#include "shell/gtk/test_hook_server.h"

namespace zirv::shell::gtk {

constexpr const char* kScheme = "zirv";
constexpr const char* kHandler = "zirv";

class GtkApp;
extern GtkApp* g_app;  // the one running application (one per process)
extern std::mutex g_app_mutex;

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
    Status show() override;
    Status hide() override;
    Status set_focus() override;
    Status set_focus_for_launch(std::string_view startup_id) override;
    Status set_position(PhysicalPosition p) override;
    Status set_ignore_cursor_events(bool ignore) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<bool> is_visible() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<double> scale_factor() override;

    Status build();
    void destroyed();

    // A transparent window's page reported what it draws.
    void page_drew(std::optional<DrawnArea> area);

    // Puts a window that follows its page on or off the screen, cut to what the page draws where
    // that is needed, as the program's wish, the page's drawing and the compositor say.
    void follow_page();
    bool follows_page() const { return config_.transparent || config_.cut_to_drawn_area; }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;

private:
    // Runs `fn` on the main thread while the window is there.
    Status op(std::function<void()> fn);

    // The window's shape: the whole window (none), or the pixels of `area`.
    void cut_to(const std::optional<DrawnArea>& area);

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
