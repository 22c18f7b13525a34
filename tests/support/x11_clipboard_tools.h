// The test display's CLIPBOARD and PRIMARY selections through xclip, as another program would use
// them.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

namespace zirv::test {

// The selection ("clipboard" or "primary") as xclip reads it for `target`; empty when it cannot
// be read.
inline std::optional<std::string> xclip_get_selection(const std::string& selection,
                                                      const std::string& target = "UTF8_STRING") {
    const std::string cmd = "timeout 10 xclip -selection " + selection + " -t '" + target + "' -o 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

// The window that owns the selection now, as the server says; None when it has no owner.
inline Window selection_owner(Display* d, const std::string& selection) {
    return XGetSelectionOwner(d, XInternAtom(d, selection == "primary" ? "PRIMARY" : "CLIPBOARD", False));
}

// Makes xclip the owner of the selection with `text` (xclip keeps serving it in the background
// until another program takes the selection) and waits until it owns it and serves it. The owner
// is watched, not the text alone: the earlier owner may serve the same text.
inline bool xclip_put_selection(const std::string& selection, const std::string& text) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "xclip_put_selection: cannot open the display\n");
        return false;
    }
    const Window before = selection_owner(d, selection);
    // Its output goes nowhere: the background owner must not hold the test runner's pipes open.
    FILE* p = ::popen(("xclip -selection " + selection + " -i >/dev/null 2>&1").c_str(), "w");
    bool ok = p != nullptr;
    if (p) {
        std::fwrite(text.data(), 1, text.size(), p);
        ok = ::pclose(p) == 0;
    }
    // xclip's background process takes the selection a moment after its parent has returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool owned = false;
    while (ok && !owned && std::chrono::steady_clock::now() < end) {
        const Window now = selection_owner(d, selection);
        owned = now != None && now != before && xclip_get_selection(selection) == text;
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(d);
    if (!owned) std::fprintf(stderr, "xclip_put_selection: xclip did not take %s within 20 s\n", selection.c_str());
    return owned;
}

inline std::optional<std::string> xclip_get(const std::string& target = "UTF8_STRING") {
    return xclip_get_selection("clipboard", target);
}

inline bool xclip_put(const std::string& text) { return xclip_put_selection("clipboard", text); }

// A CLIPBOARD owner of the test's own, as another program would be: it offers TARGETS and one more
// target, whose data is `data`, and answers each request `delay` after it came (a SelectionClear
// changes nothing: it answers from what it had, as a busy program does).
class TestClipboardOwner {
public:
    TestClipboardOwner(const std::string& target, std::string data,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : data_(std::move(data)), delay_(delay), d_(XOpenDisplay(nullptr)) {
        target_ = XInternAtom(d_, target.c_str(), False);
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD", False), w_, CurrentTime);
        XSync(d_, False);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~TestClipboardOwner() {
        thread_.request_stop();
        thread_.join();
        XCloseDisplay(d_);
    }
    TestClipboardOwner(const TestClipboardOwner&) = delete;
    TestClipboardOwner& operator=(const TestClipboardOwner&) = delete;

private:
    void serve(std::stop_token stop) {
        const Atom targets = XInternAtom(d_, "TARGETS", False);
        while (!stop.stop_requested()) {
            if (XPending(d_) == 0) {
                pollfd p{ConnectionNumber(d_), POLLIN, 0};
                ::poll(&p, 1, 20);
                continue;
            }
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type != SelectionRequest) continue;
            std::this_thread::sleep_for(delay_);
            const XSelectionRequestEvent& r = ev.xselectionrequest;
            XEvent out{};
            out.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, None, r.time};
            if (r.target == targets) {
                const Atom list[] = {targets, target_};
                XChangeProperty(d_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 2);
                out.xselection.property = r.property;
            } else if (r.target == target_) {
                XChangeProperty(d_, r.requestor, r.property, target_, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
                out.xselection.property = r.property;
            }
            XSendEvent(d_, r.requestor, False, NoEventMask, &out);
            XFlush(d_);
        }
    }
    std::string data_;
    std::chrono::milliseconds delay_;
    Display* d_;
    Window w_;
    Atom target_;
    std::jthread thread_;
};

}  // namespace zirv::test
