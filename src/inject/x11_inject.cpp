// Keys through XTest, the foreground process from the window properties, and the desktop
// platform that ties them to the CLIPBOARD owner.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status  // Xlib's macro; zirv::Status is meant below
#include <unistd.h>

#include <chrono>
#include <memory>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "inject/inject.h"
#include "inject/x11_clipboard.h"
#include "inject/x11_errors.h"
#include "inject/x11_own_keys.h"
#include "util/thread.h"

namespace zirv {
namespace {

// The keys a virtual-key code stands for. A generic modifier stands for both of its keys, so
// releasing it lets go of whichever side is held; pressing it presses the left one.
std::vector<KeySym> keysyms_for(uint16_t vk) {
    switch (vk) {
        case kVkAlt: return {XK_Alt_L, XK_Alt_R};
        case kVkControl: return {XK_Control_L, XK_Control_R};
        case kVkShift: return {XK_Shift_L, XK_Shift_R};
        case kVkLeftWin: return {XK_Super_L};
        case kVkInsert: return {XK_Insert};
        case kVkReturn: return {XK_Return};
        default: return {};
    }
}

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02X", v);
    return buf;
}

class XTestKeyInput : public KeyInput {
public:
    // Uses the platform's connection, which stays locked for the instance's life.
    XTestKeyInput(Display* d, std::unique_lock<std::mutex> lock) : d_(d), lock_(std::move(lock)) {}
    ~XTestKeyInput() override {
        for (auto it = pressed_.rbegin(); it != pressed_.rend(); ++it) (void)own_keys::send_key(d_, *it, false);
        XSync(d_, False);
    }

    Status key_down(uint16_t vk) override {
        const std::vector<KeySym> syms = keysyms_for(vk);
        if (syms.empty()) return err("no X key for virtual-key " + hex(vk));
        const KeyCode kc = XKeysymToKeycode(d_, syms.front());
        if (kc == 0) return err("no key for virtual-key " + hex(vk) + " in the keyboard map");
        return press(kc);
    }

    Status key_up(uint16_t vk) override {
        const std::vector<KeySym> syms = keysyms_for(vk);
        if (syms.empty()) return err("no X key for virtual-key " + hex(vk));
        bool any = false;
        for (KeySym s : syms) {
            const KeyCode kc = XKeysymToKeycode(d_, s);
            if (kc == 0) continue;
            any = true;
            if (Status st = release(kc); !st) return st;
        }
        if (!any) return err("no key for virtual-key " + hex(vk) + " in the keyboard map");
        return {};
    }

    Status click(uint16_t vk) override {
        if (Status s = key_down(vk); !s) return s;
        return key_up(vk);
    }

    Status click_char(char32_t ch) override {
        // Latin-1 characters have keysyms equal to their code points; the rest use the Unicode range.
        const KeySym sym = (ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF) ? ch : 0x01000000 | ch;
        const KeyCode kc = XKeysymToKeycode(d_, sym);
        if (kc == 0) return err("the keyboard layout has no key for the character U+" + hex(ch).substr(2));
        if (Status s = press(kc); !s) return s;
        return release(kc);
    }

private:
    Status press(KeyCode kc) {
        if (!own_keys::send_key(d_, kc, true)) return err("XTest key press failed");
        pressed_.push_back(kc);
        return {};
    }
    Status release(KeyCode kc) {
        // Releasing a key that is not down is harmless: the server drops it.
        if (!own_keys::send_key(d_, kc, false)) return err("XTest key release failed");
        std::erase(pressed_, kc);
        return {};
    }

    Display* d_;
    std::unique_lock<std::mutex> lock_;
    std::vector<KeyCode> pressed_;
};

std::optional<long> window_pid(Display* d, Window w, Atom pid_atom) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
        Success)
        return std::nullopt;
    std::optional<long> pid;
    if (data && type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
}

Window active_window(Display* d) {
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
    if (active != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success) {
            Window w = 0;
            if (data && type == XA_WINDOW && format == 32 && count == 1) w = *reinterpret_cast<Window*>(data);
            if (data) XFree(data);
            if (w != 0) return w;
        }
    }
    // No window manager publishes the active window: the input focus is the next best answer.
    Window focus = 0;
    int revert;
    XGetInputFocus(d, &focus, &revert);
    if (focus == PointerRoot) return 0;
    return focus;
}

std::string executable_of_pid(long pid) {
    if (pid <= 0) return "";
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

Window parent_of(Display* d, Window w) {
    Window root, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent;
}

// The instance and class names of the window's WM_CLASS, or of its nearest ancestor that has one
// (the focus may sit on a child of the top-level window).
std::vector<std::string> window_class(Display* d, Window w) {
    for (; w != 0 && w != DefaultRootWindow(d); w = parent_of(d, w)) {
        XClassHint hint{};
        if (!XGetClassHint(d, w, &hint)) continue;
        std::vector<std::string> names;
        for (const char* name : {hint.res_name, hint.res_class})
            if (name && *name) names.emplace_back(name);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return names;
    }
    return {};
}

// One X connection serves the foreground lookups and the keys of every paste: opening one costs
// more than all the requests of a paste together. It is opened on first use and kept.
class X11InjectPlatform : public InjectPlatform {
public:
    std::vector<std::string> foreground_window_class() override {
        std::lock_guard lock(mutex_);
        Display* d = display();
        if (!d) return {};
        return window_class(d, active_window(d));
    }

    std::string foreground_executable() override {
        std::lock_guard lock(mutex_);
        Display* d = display();
        if (!d) return "";
        const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", True);
        Window w = active_window(d);
        // The focus may sit on a child of the application's top-level window: walk up to the
        // first window that names its process.
        while (pid_atom != None && w != 0 && w != DefaultRootWindow(d)) {
            if (std::optional<long> pid = window_pid(d, w, pid_atom)) return executable_of_pid(*pid);
            w = parent_of(d, w);
        }
        return "";
    }

    ClipboardAccess& clipboard() override { return X11Clipboard::instance(); }

    Result<std::unique_ptr<KeyInput>> new_key_input() override {
        std::unique_lock lock(mutex_);
        Display* d = display();
        if (!d) return err("cannot open the X display");
        if (!xtest_) return err("the X server has no XTest extension");
        return std::unique_ptr<KeyInput>(std::make_unique<XTestKeyInput>(d, std::move(lock)));
    }

    void sleep_ms(unsigned ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    uint64_t focused_window() override {
        std::lock_guard lock(mutex_);
        Display* d = display();
        return d ? active_window(d) : 0;
    }

    bool wait_window_free(uint64_t window, unsigned ms) override {
        return X11Clipboard::wait_program_free(program(window), ms);
    }

    void begin_paste(uint64_t paste, uint64_t window, std::string_view text) override {
        X11Clipboard::begin_paste(paste, program(window), text);
    }

    PasteRead wait_paste_read(uint64_t paste, unsigned ms, unsigned quiet_ms) override {
        return X11Clipboard::wait_paste_read(paste, ms, quiet_ms);
    }

    void cancel_paste(uint64_t paste) override { X11Clipboard::cancel_paste(paste); }

    void end_waits() override { X11Clipboard::end_waits(); }

    void hand_over_clipboard(unsigned ms) override { (void)X11Clipboard::hand_to_clipboard_manager(ms); }

    void finish_paste(std::function<void()> rest) override {
        // Waiting for one window must not hold up the dictation worker; without a thread to
        // spare it waits all the same.
        auto shared = std::make_shared<std::function<void()>>(std::move(rest));
        if (!try_spawn_named("zirv-paste", [shared] { (*shared)(); })) (*shared)();
    }

private:
    X11Program program(uint64_t window) {
        std::lock_guard lock(mutex_);
        Display* d = display();
        if (!d || window == 0) return {};
        return x11_window_program(d, window);
    }

    // Under mutex_. Null when the display cannot be opened (then tried again next time).
    Display* display() {
        if (d_) return d_;
        d_ = XOpenDisplay(nullptr);
        if (!d_) return nullptr;
        ignore_x_errors_on(d_);
        int ev, er, major, minor;
        xtest_ = XTestQueryExtension(d_, &ev, &er, &major, &minor);
        return d_;
    }

    std::mutex mutex_;
    Display* d_ = nullptr;
    bool xtest_ = false;
};

}  // namespace

InjectPlatform& desktop_inject_platform() {
    static X11InjectPlatform platform;
    return platform;
}

std::string foreground_app_name() { return foreground_app_name(desktop_inject_platform()); }

Status paste_text(std::string_view text, bool restore_clipboard, bool auto_enter) {
    return paste_text(desktop_inject_platform(), text, restore_clipboard, auto_enter);
}

void end_pastes(unsigned ms) { end_pastes(desktop_inject_platform(), ms); }

}  // namespace zirv
