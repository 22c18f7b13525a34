// XInput2 raw key events on the root window: every key of the desktop, from every keyboard,
// including keys other programs synthesise through XTest, without grabbing anything. The
// program's own XTest keys are dropped here (inject/x11_own_keys.h).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#undef Status  // Xlib's macro; zirv::Status is meant below

#include <algorithm>
#include <atomic>
#include <string_view>
#include <vector>

#include "hotkey/key_source.h"
#include "inject/x11_errors.h"
#include "inject/x11_own_keys.h"

namespace zirv {
namespace {

class X11KeySource : public KeySource {
public:
    X11KeySource(Display* d, int xi_opcode, int wake_read, int wake_write, Window fence_window,
                 std::vector<int> xtest_devices)
        : d_(d),
          xi_opcode_(xi_opcode),
          wake_read_(wake_read),
          wake_write_(wake_write),
          fence_window_(fence_window),
          xtest_devices_(std::move(xtest_devices)) {}

    ~X11KeySource() override {
        own_keys::detach();
        XDestroyWindow(d_, fence_window_);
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
                if (ev.type == ClientMessage && ev.xclient.window == fence_window_ &&
                    own_keys::is_fence(ev.xclient.message_type)) {
                    own_keys::fence(static_cast<uint64_t>(ev.xclient.data.l[0]));
                    continue;
                }
                if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
                if (!XGetEventData(d_, &ev.xcookie)) continue;
                const int type = ev.xcookie.evtype;
                if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
                    const bool press = type == XI_RawKeyPress;
                    if (from_xtest(raw->sourceid) && own_keys::take(static_cast<unsigned>(raw->detail), press)) {
                        XFreeEventData(d_, &ev.xcookie);
                        continue;
                    }
                    const KeySym sym = XkbKeycodeToKeysym(d_, static_cast<KeyCode>(raw->detail), 0, 0);
                    KeyEvent e;
                    e.kind = press ? KeyEventKind::press : KeyEventKind::release;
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
    // Only XTest keys can be the program's own; a key from a real keyboard always counts. Should
    // the server not name the devices, any source may be matched.
    bool from_xtest(int sourceid) const {
        return xtest_devices_.empty() || std::find(xtest_devices_.begin(), xtest_devices_.end(), sourceid) !=
                                             xtest_devices_.end();
    }

    Display* d_;
    int xi_opcode_;
    int wake_read_;
    int wake_write_;
    Window fence_window_;
    std::vector<int> xtest_devices_;
    std::atomic<bool> stopped_{false};
};

// The slave keyboards that XTest senders type through ("Virtual core XTEST keyboard", one per
// master keyboard).
std::vector<int> xtest_keyboards(Display* d) {
    std::vector<int> ids;
    int n = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
        const std::string_view name = devices[i].name ? devices[i].name : "";
        if (devices[i].use == XISlaveKeyboard && name.find("XTEST") != std::string_view::npos)
            ids.push_back(devices[i].deviceid);
    }
    if (devices) XIFreeDeviceInfo(devices);
    return ids;
}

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
    // Never mapped: it only receives the paste's fence messages, which are sent to it directly.
    XSetWindowAttributes attrs{};
    const Window fence_window = XCreateWindow(d, DefaultRootWindow(d), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                              CopyFromParent, 0, &attrs);
    const Atom fence_atom = XInternAtom(d, "_ZIRV_OWN_KEYS_FENCE", False);
    std::vector<int> xtest = xtest_keyboards(d);
    XSync(d, False);
    own_keys::attach(fence_window, fence_atom);
    return std::unique_ptr<KeySource>(
        std::make_unique<X11KeySource>(d, opcode, wake[0], wake[1], fence_window, std::move(xtest)));
}

}  // namespace zirv
