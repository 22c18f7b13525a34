// Real desktop programs for end-to-end tests under the test desktop: a classic system tray
// (trayer), a window manager (openbox), a window to take the focus (xmessage), monitors split with
// xrandr; and the X facts the tests check (selection owners, the active window, window ids).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>
// Xlib's macros of these names would shadow ours.
#undef Status
#undef Bool

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program.h"

extern char** environ;

namespace zirv::test {

inline std::map<std::string, std::string> desktop_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return env;
}

// `name` found on PATH (Process::spawn runs a path, not a name).
inline std::string on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return name;
}

inline Result<std::unique_ptr<Process>> spawn_desktop_program(std::vector<std::string> argv) {
    argv[0] = on_path(argv[0]);
    return Process::spawn(argv, desktop_environment());
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// One connection to the test desktop's display for the checks below.
class XDisplay {
public:
    XDisplay() : d_(XOpenDisplay(nullptr)) {
        // Windows come and go while the tree is searched: a window gone meanwhile is no failure.
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
    ~XDisplay() {
        if (d_) XCloseDisplay(d_);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
    explicit operator bool() const { return d_ != nullptr; }
    ::Display* get() const { return d_; }

    bool selection_owned(const char* selection) const {
        return XGetSelectionOwner(d_, XInternAtom(d_, selection, False)) != None;
    }

    // A window property holding one window id (on the root window by default).
    std::optional<::Window> window_property(const char* name, ::Window w = 0) const {
        if (!w) w = DefaultRootWindow(d_);
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<::Window> out;
        if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 1, False, XA_WINDOW, &type, &format, &n,
                               &after, &data) == Success &&
            data && n == 1 && format == 32)
            out = *reinterpret_cast<::Window*>(data);
        if (data) XFree(data);
        return out;
    }

    std::optional<::Window> active_window() const { return window_property("_NET_ACTIVE_WINDOW"); }

    // The X server's time now, as a launcher puts it into a startup id: from the event of a
    // property change on a window of our own.
    Time server_time() const {
        ::Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d_, w, PropertyChangeMask);
        Atom a = XInternAtom(d_, "ZIRV_TEST_TIME", False);
        XChangeProperty(d_, w, a, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent e;
        XWindowEvent(d_, w, PropertyChangeMask, &e);
        XDestroyWindow(d_, w);
        XFlush(d_);
        return e.xproperty.time;
    }

    // The window manager's work area of the first desktop: x, y, width, height.
    std::vector<long> work_area() const {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_WORKAREA", False), 0, 4, False,
                               XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && n == 4 && format == 32)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + 4);
        if (data) XFree(data);
        return out;
    }
    bool window_manager_running() const { return window_property("_NET_SUPPORTING_WM_CHECK").has_value(); }

    // The client window with exactly this title (WM_NAME), searched below the root and the
    // window manager's frames.
    std::optional<::Window> titled(const std::string& title) const { return find(DefaultRootWindow(d_), title, 0); }

private:
    std::optional<::Window> find(::Window w, const std::string& title, int depth) const {
        char* name = nullptr;
        if (XFetchName(d_, w, &name) && name) {
            bool same = title == name;
            XFree(name);
            if (same) return w;
        }
        if (depth > 4) return std::nullopt;
        ::Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return std::nullopt;
        std::optional<::Window> found;
        for (unsigned i = 0; i < n && !found; ++i) found = find(children[i], title, depth + 1);
        if (children) XFree(children);
        return found;
    }

    ::Display* d_;
};

// A desktop program that runs for the life of this object.
class DesktopProgram {
public:
    static std::unique_ptr<DesktopProgram> start(const std::vector<std::string>& argv) {
        return start(argv, desktop_environment());
    }
    static std::unique_ptr<DesktopProgram> start(std::vector<std::string> argv,
                                                 const std::map<std::string, std::string>& env) {
        argv[0] = on_path(argv[0]);
        auto p = Process::spawn(argv, env);
        if (!p) return nullptr;
        return std::unique_ptr<DesktopProgram>(new DesktopProgram(std::move(*p)));
    }
    ~DesktopProgram() { process_->stop(2s); }
    Process& process() { return *process_; }

private:
    explicit DesktopProgram(std::unique_ptr<Process> p) : process_(std::move(p)) {}
    std::unique_ptr<Process> process_;
};

// trayer: a classic (XEmbed) system tray, docked at the bottom of the screen.
inline std::unique_ptr<DesktopProgram> start_system_tray() {
    auto tray = DesktopProgram::start({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                       "--height", "24", "--SetDockType", "true", "--SetPartialStrut", "true"});
    XDisplay x;
    if (!tray || !x || !wait_until([&] { return x.selection_owned("_NET_SYSTEM_TRAY_S0"); })) return nullptr;
    return tray;
}

// The watcher's IsStatusNotifierHostRegistered, asked with gdbus as any client would: none when
// no watcher answers.
inline std::optional<bool> status_notifier_host_registered() {
    auto p = spawn_desktop_program({"gdbus", "call", "--session", "--dest", "org.kde.StatusNotifierWatcher",
                                    "--object-path", "/StatusNotifierWatcher", "--method",
                                    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                                    "IsStatusNotifierHostRegistered"});
    if (!p || (*p)->wait_exit(5s) != 0) return std::nullopt;
    (*p)->out().wait_closed(2s);
    return (*p)->out().count("true") > 0;
}

// A status-notifier watcher (status-notifier-watcher) and a host that shows the items in a bar at
// the top (gtk-sni-tray-standalone), and no classic tray. The host starts once the watcher
// answers. On failure, `why` gets what they wrote.
class StatusNotifierHost {
public:
    static std::unique_ptr<StatusNotifierHost> start(std::string* why = nullptr) {
        std::unique_ptr<StatusNotifierHost> h(new StatusNotifierHost());
        h->watcher_ = DesktopProgram::start({"status-notifier-watcher"});
        if (!h->watcher_ || !wait_until([] { return status_notifier_host_registered().has_value(); }, 30s))
            return h->failed(why);
        h->host_ = DesktopProgram::start({"gtk-sni-tray-standalone", "--top"});
        if (!h->host_ || !wait_until([] { return status_notifier_host_registered() == true; }, 30s))
            return h->failed(why);
        return h;
    }

    // The watcher's process, to stall it.
    pid_t watcher_pid() { return watcher_->process().pid(); }
    // Ends the host; the watcher stays.
    void stop_host() { host_.reset(); }

private:
    StatusNotifierHost() = default;
    std::unique_ptr<StatusNotifierHost> failed(std::string* why) {
        if (why) {
            for (auto* p : {watcher_.get(), host_.get()}) {
                if (!p) continue;
                for (const auto& l : p->process().err().lines()) *why += l + "\n";
                *why += p->process().running() ? "(still running)\n" : "(ended)\n";
            }
        }
        return nullptr;
    }
    std::unique_ptr<DesktopProgram> watcher_, host_;  // the host ends first
};

// openbox: a small window manager with focus-stealing prevention. When it ends, the hints it left
// on the root window go with it, so that later tests in the same desktop see none.
class WindowManager {
public:
    static std::unique_ptr<WindowManager> start() {
        std::unique_ptr<WindowManager> wm(new WindowManager());
        wm->program_ = DesktopProgram::start({"openbox", "--sm-disable"});
        XDisplay x;
        // The work area is among the last things it publishes before it manages windows.
        if (!wm->program_ || !x || !wait_until([&] { return x.window_manager_running() && x.work_area().size() == 4; }))
            return nullptr;
        return wm;
    }
    ~WindowManager() {
        program_.reset();
        XDisplay x;
        if (!x) return;
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_ACTIVE_WINDOW", "_NET_WORKAREA", "_NET_SUPPORTED",
                                 "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING"})
            XDeleteProperty(x.get(), DefaultRootWindow(x.get()), XInternAtom(x.get(), name, False));
        XSync(x.get(), False);
    }

private:
    WindowManager() = default;
    std::unique_ptr<DesktopProgram> program_;
};

// An X server of its own (Xvfb, the test desktop's 1920 x 1080) without a compositing manager, for
// a test that changes what the whole screen runs while other tests share the test desktop.
// Programs started with environment() use it.
class PrivateXServer {
public:
    static std::unique_ptr<PrivateXServer> start() {
        for (int n = 150; n < 250; ++n) {
            const std::string number = std::to_string(n);
            if (::access(("/tmp/.X11-unix/X" + number).c_str(), F_OK) == 0 ||
                ::access(("/tmp/.X" + number + "-lock").c_str(), F_OK) == 0)
                continue;
            std::unique_ptr<PrivateXServer> x(new PrivateXServer(":" + number));
            x->server_ = DesktopProgram::start({"Xvfb", x->name_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
            if (!x->server_) return nullptr;
            if (wait_until([&] { return x->answers() || !x->server_->process().running(); }) && x->answers())
                return x;
            // Another server took the number first.
        }
        return nullptr;
    }

    const std::string& name() const { return name_; }
    std::map<std::string, std::string> environment() const {
        auto env = desktop_environment();
        env["DISPLAY"] = name_;
        return env;
    }
    // A compositing manager on this server, running as long as the returned object lives; null
    // when it did not take the screen's compositing selection.
    std::unique_ptr<DesktopProgram> start_compositor() const {
        auto cm = DesktopProgram::start({"xcompmgr", "-n"}, environment());
        if (!cm || !wait_until([&] { return compositing(); })) return nullptr;
        return cm;
    }
    // Whether a compositing manager owns the screen's selection.
    bool compositing() const {
        ::Display* d = XOpenDisplay(name_.c_str());
        if (!d) return false;
        const bool owned = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != 0;
        XCloseDisplay(d);
        return owned;
    }

private:
    explicit PrivateXServer(std::string name) : name_(std::move(name)) {}
    bool answers() const {
        ::Display* d = XOpenDisplay(name_.c_str());
        if (d) XCloseDisplay(d);
        return d != nullptr;
    }
    std::string name_;
    std::unique_ptr<DesktopProgram> server_;
};

// Runs `xrandr` with the arguments; true when it succeeded.
inline bool run_xrandr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = spawn_desktop_program(argv);
    return p && (*p)->wait_exit(10s) == 0;
}

}  // namespace zirv::test
