// XInput2 raw key events on the root window: every key of the desktop, from every keyboard,
// including keys synthesised through XTest, without grabbing anything.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#undef Status  // Xlib's macro; zirv::Status is meant below

#include <atomic>

#include "hotkey/key_source.h"
#include "inject/x11_errors.h"

namespace zirv {
namespace {

class X11KeySource : public KeySource {
public:
    X11KeySource(Display* d, int xi_opcode, int wake_read, int wake_write)
        : d_(d), xi_opcode_(xi_opcode), wake_read_(wake_read), wake_write_(wake_write) {}

    ~X11KeySource() override {
        forget_x_display(d_);
        XCloseDisplay(d_);
        ::close(wake_read_);
        ::close(wake_write_);
    }

    Status run(const KeyCallback& callback) override {
        for (;;) {
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
                if (!XGetEventData(d_, &ev.xcookie)) continue;
                const int type = ev.xcookie.evtype;
                if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
                    const KeySym sym = XkbKeycodeToKeysym(d_, static_cast<KeyCode>(raw->detail), 0, 0);
                    KeyEvent e;
                    e.kind = type == XI_RawKeyPress ? KeyEventKind::press : KeyEventKind::release;
                    e.vk = vk_from_keysym(static_cast<uint32_t>(sym));
                    XFreeEventData(d_, &ev.xcookie);
                    callback(e);
                    continue;
                }
                XFreeEventData(d_, &ev.xcookie);
            }
            if (stopped_.load()) return {};
            pollfd p[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_read_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents & POLLIN) return {};
            if (p[0].revents & (POLLHUP | POLLERR)) return err("the X display connection was lost");
        }
    }

    void stop() override {
        stopped_.store(true);
        const char one = 1;
        (void)::write(wake_write_, &one, 1);
    }

private:
    Display* d_;
    int xi_opcode_;
    int wake_read_;
    int wake_write_;
    std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<KeySource>> open_desktop_key_source() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return err("cannot open the X display");
    int opcode, event, error;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
        XCloseDisplay(d);
        return err("the X server has no XInput extension");
    }
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success) {
        XCloseDisplay(d);
        return err("the X server has no XInput 2.2");
    }
    ignore_x_errors_on(d);

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    XSync(d, False);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        forget_x_display(d);
        XCloseDisplay(d);
        return err("pipe failed");
    }
    return std::unique_ptr<KeySource>(std::make_unique<X11KeySource>(d, opcode, wake[0], wake[1]));
}

}  // namespace zirv
