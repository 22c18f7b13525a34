// Watches every key press and release of the test display (XInput2 raw events on the root
// window, from any sender), on a thread of its own, so that a test can wait for a key that no
// window shows, such as one without a symbol.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace zirv::test {

struct RawKey {
    unsigned keycode = 0;
    bool press = false;
    bool has_symbol = false;  // in the keyboard map when the key arrived
};

class RawKeyWatch {
public:
    RawKeyWatch() : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        int opcode, event, error;
        if (!XQueryExtension(d_, "XInputExtension", &opcode, &event, &error)) return;
        opcode_ = opcode;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(d_, DefaultRootWindow(d_), &mask, 1);
        XSync(d_, False);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawKeyWatch() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (d_) XCloseDisplay(d_);
    }
    RawKeyWatch(const RawKeyWatch&) = delete;
    RawKeyWatch& operator=(const RawKeyWatch&) = delete;

    bool ok() const { return thread_.joinable(); }

    // Waits until `count` presses and as many releases of keys without a symbol have arrived.
    bool wait_symbolless(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            size_t presses = 0, releases = 0;
            for (const RawKey& k : keys_)
                if (!k.has_symbol) (k.press ? presses : releases) += 1;
            return presses >= count && releases >= count;
        });
    }
    std::vector<RawKey> keys() {
        std::lock_guard lock(m_);
        return keys_;
    }
    size_t symbolless_presses() {
        std::lock_guard lock(m_);
        return std::count_if(keys_.begin(), keys_.end(), [](const RawKey& k) { return k.press && !k.has_symbol; });
    }

private:
    void loop() {
        while (!stop_) {
            while (XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == MappingNotify) {
                    XRefreshKeyboardMapping(&ev.xmapping);
                    continue;
                }
                if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode_) continue;
                if (!XGetEventData(d_, &ev.xcookie)) continue;
                if (ev.xcookie.evtype == XI_RawKeyPress || ev.xcookie.evtype == XI_RawKeyRelease) {
                    const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
                    RawKey k;
                    k.keycode = static_cast<unsigned>(raw->detail);
                    k.press = ev.xcookie.evtype == XI_RawKeyPress;
                    k.has_symbol = has_symbol(k.keycode);
                    std::lock_guard lock(m_);
                    keys_.push_back(k);
                    cv_.notify_all();
                }
                XFreeEventData(d_, &ev.xcookie);
            }
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            (void)::poll(&p, 1, 50);
        }
    }
    // Asked of the server each time: the map may have changed a moment ago.
    bool has_symbol(unsigned keycode) {
        int per_key = 0;
        KeySym* syms = XGetKeyboardMapping(d_, static_cast<KeyCode>(keycode), 1, &per_key);
        bool any = false;
        for (int i = 0; syms && i < per_key; ++i) any = any || syms[i] != NoSymbol;
        if (syms) XFree(syms);
        return any;
    }

    Display* d_;
    int opcode_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<RawKey> keys_;
};

}  // namespace zirv::test
