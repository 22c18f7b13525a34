// XInput2 raw key events on the root window: every key of the desktop, from every keyboard,
// including keys other programs synthesise through XTest, without grabbing anything. The
// program's own XTest keys are dropped here (inject/x11_own_keys.h), the masking key among them.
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
#include <utility>
#include <vector>

#include "hotkey/key_source.h"
#include "inject/x11_errors.h"
#include "inject/x11_own_keys.h"
#include "util/console.h"

namespace zirv {
namespace {

// The key that masks a modifier: a keycode to which the keyboard map gives nothing at all, no
// symbol in any group or level, no modifier bit and no XKB action. Pressing it types nothing;
// it switches no layout group, since group switches (Ctrl+Alt, Alt+Shift and the like) are
// actions of the symbols on the modifier keys themselves; and it can match no shortcut, since
// shortcuts are bound to symbols. The server still delivers its press and release to the focused
// window, and that is all a program needs to see to know the modifier was not tapped alone.
// Which keycodes are empty depends on the map, so it is read from the server, again whenever the
// map changes. 0 when every keycode has something.
unsigned empty_keycode(Display* d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    if (max < min) return 0;
    int per_key = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per_key);
    XModifierKeymap* mods = XGetModifierMapping(d);
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyActionsMask, XkbUseCoreKbd);  // none without XKB
    const auto empty = [&](int kc) {
        for (int i = 0; i < per_key; ++i)
            if (syms[(kc - min) * per_key + i] != NoSymbol) return false;
        if (mods)
            for (int i = 0; i < 8 * mods->max_keypermod; ++i)
                if (mods->modifiermap[i] == kc) return false;
        return !(xkb && xkb->server && kc >= xkb->min_key_code && kc <= xkb->max_key_code &&
                 XkbKeyHasActions(xkb, kc));
    };
    unsigned found = 0;
    // From the top: the highest keycodes are the ones keyboards least often have.
    if (syms)
        for (int kc = max; kc >= min && found == 0; --kc)
            if (empty(kc)) found = static_cast<unsigned>(kc);
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    if (mods) XFreeModifiermap(mods);
    if (syms) XFree(syms);
    return found;
}

class X11KeySource : public KeySource {
public:
    X11KeySource(Display* d, int xi_opcode, int xkb_event, int wake_read, int wake_write, Window fence_window,
                 std::vector<int> xtest_devices)
        : d_(d),
          xi_opcode_(xi_opcode),
          xkb_event_(xkb_event),
          wake_read_(wake_read),
          wake_write_(wake_write),
          fence_window_(fence_window),
          xtest_devices_(std::move(xtest_devices)),
          mask_keycode_(empty_keycode(d)) {}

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
                // A change of the map comes as several notices (one per keyboard device, one per
                // request of a tool like xmodmap): the masking key is looked for again only when
                // it is next needed.
                if (xkb_event_ != 0 && ev.type == xkb_event_) {
                    auto* xkb = reinterpret_cast<XkbEvent*>(&ev);
                    if (xkb->any.xkb_type == XkbMapNotify) XkbRefreshKeyboardMapping(&xkb->map);
                    if (xkb->any.xkb_type == XkbMapNotify || xkb->any.xkb_type == XkbNewKeyboardNotify)
                        map_changed_ = true;
                    continue;
                }
                if (ev.type == MappingNotify) {
                    XRefreshKeyboardMapping(&ev.xmapping);
                    if (ev.xmapping.request != MappingPointer) map_changed_ = true;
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

    // On run()'s thread, so the display connection is not shared. Sent as the program's own keys,
    // so the listener drops them like the paste's.
    void mask_modifier() override {
        if (std::exchange(map_changed_, false)) mask_keycode_ = empty_keycode(d_);
        if (mask_keycode_ == 0) {
            if (!std::exchange(told_no_mask_, true))
                err_line("[hotkey] キーマップに空きキーがないため、ホットキー単独の押下を隠せません"
                         "（アプリのメニューが開くことがあります）");
            return;
        }
        if (own_keys::send_key(d_, mask_keycode_, true)) (void)own_keys::send_key(d_, mask_keycode_, false);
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
    int xkb_event_;  // first event code of XKB, 0 without it
    int wake_read_;
    int wake_write_;
    Window fence_window_;
    std::vector<int> xtest_devices_;
    unsigned mask_keycode_;  // 0: the map has no empty keycode
    bool map_changed_ = false;
    bool told_no_mask_ = false;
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
    // Changes of the keyboard map, for the masking key. Under XKB the server tells a client of
    // them only when it asks for XKB's own notices (a plain MappingNotify never comes).
    int xkb_event = 0, xkb_opcode = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
        const unsigned long changes = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
        XkbSelectEvents(d, XkbUseCoreKbd, changes, changes);
    } else {
        xkb_event = 0;
    }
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
        std::make_unique<X11KeySource>(d, opcode, xkb_event, wake[0], wake[1], fence_window, std::move(xtest)));
}

}  // namespace zirv
