// Our small web-view application framework, as the application core sees it. Nothing here names
// the toolkit: the GTK implementation lives in shell/gtk and is started with run_application().
//
// Threads: the framework runs its event loop on the thread that called run_application() (the
// main thread). Hooks, inline commands, window events and tray events are called there. Window
// and tray operations may be called from any thread (off the main thread they are carried out
// on it and waited for). AppHandle::events(), exit(), run_on_main() and spawn_task() are safe from
// any thread; a Responder may be answered from any thread.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/app_config.h"
#include "util/events.h"
#include "util/result.h"

namespace zirv::shell {

struct PhysicalPosition {
    int32_t x = 0;
    int32_t y = 0;
};

struct PhysicalSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    double scale_factor = 1.0;
    // The part of the monitor that panels and docks leave free (the whole monitor where the
    // desktop says nothing), on the desktop like `position`.
    PhysicalPosition work_position;
    PhysicalSize work_size;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status set_focus() = 0;
    // Gives the window the focus in answer to a launch of the program: `startup_id` is the
    // launch's startup-notification id (empty when it had none), which tells the window manager
    // that the user asked for the window just now.
    virtual Status set_focus_for_launch(std::string_view startup_id) {
        (void)startup_id;
        return set_focus();
    }
    // Physical desktop pixels of the window's outer top-left corner.
    virtual Status set_position(PhysicalPosition position) = 0;
    virtual Status set_ignore_cursor_events(bool ignore) = 0;
    // The primary monitor, or none when the windowing system reports none.
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<double> scale_factor() = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused };

class WindowEvent {
public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Only meaningful for CloseRequested: the window is not closed.
    void prevent_close() { prevented_ = true; }
    bool close_prevented() const { return prevented_; }

private:
    WindowEventKind kind_;
    bool prevented_ = false;
};

// One answer for one page call. Answer it exactly once, from any thread; a Responder dropped
// without an answer rejects the call, so the page never waits forever.
class Responder {
public:
    // `send(ok, json)` delivers the answer; it must be callable from any thread.
    using Send = std::function<void(bool ok, std::string json)>;
    Responder() = default;
    explicit Responder(Send send);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Success: the reply as JSON text ("null" for none). Text that is not JSON rejects the call.
    void resolve(std::string json);
    // Failure: the error value as JSON text; for the program's commands a JSON string.
    void reject(std::string json);
    // Failure with a plain error text, sent as a JSON string.
    void reject_text(std::string_view text);
    bool answered() const { return !send_; }

private:
    Send send_;
};

// A call from a page.
struct Invoke {
    std::string command;
    std::string args_json = "{}";  // the argument object as JSON text
    std::string window_label;      // the window whose page made the call
    Responder responder;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct MenuEvent {
    std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    MouseButtonState state = MouseButtonState::Up;
};

class AppHandle;

struct TrayOptions {
    std::string id;
    Image icon;
    std::string tooltip;
    std::vector<MenuItem> menu;
    // Whether a left click opens the menu. With it off, a left click is reported to
    // on_icon_event (Click, Left, Up). Desktops with a status-notifier host only offer the menu
    // and report no clicks at all, so the menu should also carry whatever a click would do.
    bool menu_on_left_click = true;
    std::function<void(AppHandle&, const MenuEvent&)> on_menu_event;
    std::function<void(AppHandle&, const TrayIconEvent&)> on_icon_event;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const AppContext& context() const = 0;
    // The process's arguments as the application was started with them.
    virtual const std::vector<std::string>& args() const = 0;

    virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
    virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
    virtual Status create_tray(TrayOptions options) = 0;
    virtual std::optional<Image> default_window_icon() const = 0;
    // Whether the desktop can show a tray icon now: a status-notifier host or a classic (XEmbed)
    // system tray is there. Either may come or go while the program runs.
    virtual bool tray_host_present() { return true; }

    // Events to every window's page; safe from any thread.
    virtual EventSink& events() = 0;
    // Ends the event loop; run_application() then returns `code`.
    virtual void exit(int code) = 0;
    // Runs `fn` on the main thread, after what is already queued there.
    virtual bool run_on_main(std::function<void()> fn) = 0;
    // Runs `fn` as a task on a worker thread of its own: a long task never delays another.
    virtual void spawn_task(std::function<void()> fn) = 0;
    // The same, for callers that must answer someone when no thread can be had (the system's
    // thread limit): the error is the system's text and `fn` has not run and never will.
    virtual Status try_spawn_task(std::function<void()> fn) {
        spawn_task(std::move(fn));
        return {};
    }

    // Managed state, by type; nullptr when none of that type was registered.
    template <class T>
    std::shared_ptr<T> state() const {
        auto it = managed().find(std::type_index(typeid(T)));
        if (it == managed().end()) return nullptr;
        return std::any_cast<std::shared_ptr<T>>(it->second);
    }

protected:
    virtual const std::map<std::type_index, std::any>& managed() const = 0;
};

// A command of the framework's own ("plugin:updater|check") supplied by the program.
using PluginCommand = std::function<void(AppHandle&, Invoke&)>;

struct Builder {
    std::map<std::type_index, std::any> managed;
    // Handles the program's own commands (keys without "plugin:"). Returns false when the name is
    // not a command; the framework then answers "Command {} not found". When it returns true it
    // has answered, or taken the responder to answer later.
    std::function<bool(AppHandle&, Invoke&)> invoke_handler;
    // Runs once on the main thread after the configured windows exist. An error ends start-up.
    std::function<Status(AppHandle&)> setup;
    std::function<void(AppHandle&, Window&, WindowEvent&)> on_window_event;
    // Framework commands the program supplies, by key; still checked against the permission set.
    std::map<std::string, PluginCommand> plugin_commands;

    template <class T>
    Builder& manage(std::shared_ptr<T> value) {
        managed.emplace(std::type_index(typeid(T)), std::move(value));
        return *this;
    }
};

}  // namespace zirv::shell
