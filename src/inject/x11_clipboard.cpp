#include "inject/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's macro; zirv::Status is meant below
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "inject/x11_errors.h"
#include "util/text.h"
#include "util/thread.h"

namespace zirv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kIncrThreshold = 256 * 1024;  // larger texts go out in chunks (INCR)
constexpr long kIncrChunk = 64 * 1024;
constexpr auto kReadDeadline = std::chrono::milliseconds(1500);

constexpr int kClipboard = 0;
constexpr int kPrimary = 1;
constexpr int kSelections = 2;

struct Atoms {
    Atom selection[kSelections];
    Atom targets, utf8, text, text_plain_utf8, incr, timestamp, property, multiple;
    explicit Atoms(Display* d)
        : selection{XInternAtom(d, "CLIPBOARD", False), XA_PRIMARY},
          targets(XInternAtom(d, "TARGETS", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          text(XInternAtom(d, "TEXT", False)),
          text_plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
          incr(XInternAtom(d, "INCR", False)),
          timestamp(XInternAtom(d, "TIMESTAMP", False)),
          property(XInternAtom(d, "ZIRV_SELECTION", False)),
          multiple(XInternAtom(d, "MULTIPLE", False)) {}
};

std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    const std::string valid = lossy_utf8(s);
    for (size_t i = 0; i < valid.size();) {
        const auto c = static_cast<unsigned char>(valid[i]);
        char32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c >> 5) == 6) { cp = ((c & 0x1F) << 6) | (valid[i + 1] & 0x3F); len = 2; }
        else if ((c >> 4) == 14) { cp = 0x10000; len = 3; }
        else { cp = 0x10000; len = 4; }
        out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
        i += len;
    }
    return out;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) append_utf8(out, c);
    return out;
}

// Waits for an event that `match` accepts, up to `deadline`. The display must be used by this
// thread only.
bool wait_event(Display* d, XEvent& ev, Clock::time_point deadline, auto match) {
    for (;;) {
        while (XPending(d) > 0) {
            XNextEvent(d, &ev);
            if (match(ev)) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

}  // namespace

struct X11Clipboard::Impl {
    Display* dpy = nullptr;
    Window win = 0;
    std::unique_ptr<Atoms> atoms;
    int wake[2] = {-1, -1};

    std::mutex m;
    std::condition_variable cv;
    // A set request from another thread, carried out on the owner thread.
    struct SetRequest {
        int selection;
        std::string text;
        bool done = false;
        Status result;
    };
    std::deque<std::shared_ptr<SetRequest>> requests;

    // Owner-thread state, per selection.
    struct Owned {
        bool owned = false;
        std::string text;
    };
    Owned sel[kSelections];

    // Who fetched the text of each selection since it was last taken (under `m`, changed by the
    // owner thread; `cv` is told of each fetch).
    unsigned long long taken[kSelections] = {0, 0};
    std::vector<Window> fetched_by[kSelections];
    // The bits of a resource ID that one X connection chooses: the rest name the connection.
    unsigned long client_mask = 0;
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        size_t offset = 0;
    };
    std::list<Transfer> transfers;

    std::string start_error;

    bool start() {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) {
            start_error = "cannot open the X display";
            return false;
        }
        ignore_x_errors_on(dpy);
        if (xcb_connection_t* c = XGetXCBConnection(dpy)) client_mask = xcb_get_setup(c)->resource_id_mask;
        atoms = std::make_unique<Atoms>(dpy);
        win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(dpy, win, PropertyChangeMask);
        if (::pipe2(wake, O_CLOEXEC) != 0) {
            start_error = "pipe failed";
            return false;
        }
        XFlush(dpy);
        if (!spawn_named("zirv-clipboard", [this] { loop(); })) {
            start_error = "cannot start the clipboard thread";
            return false;
        }
        return true;
    }

    void loop() {
        for (;;) {
            // Taking ownership makes round trips, and the replies bring in whatever the server
            // sent before them: those events are in Xlib's queue, no longer on the socket, so
            // they are handled before the thread sleeps on the socket.
            take_requests();
            while (XPending(dpy) > 0) {  // also flushes what the answers wrote
                XEvent ev;
                XNextEvent(dpy, &ev);
                handle(ev);  // makes no round trip, so nothing is queued behind this loop's back
            }
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents & POLLIN) {
                char buf[64];
                (void)::read(wake[0], buf, sizeof buf);
            }
        }
    }

    void take_requests() {
        std::deque<std::shared_ptr<SetRequest>> todo;
        {
            std::lock_guard lock(m);
            todo.swap(requests);
        }
        for (const auto& r : todo) {
            Status s = become_owner(r->selection, std::move(r->text));
            std::lock_guard lock(m);
            r->result = s;
            r->done = true;
            cv.notify_all();
        }
    }

    Time server_time() {
        // A zero-length append to our own window yields a PropertyNotify with the server's time.
        XChangeProperty(dpy, win, atoms->timestamp, atoms->timestamp, 32, PropModeAppend, nullptr, 0);
        XEvent ev;
        if (!wait_event(dpy, ev, Clock::now() + std::chrono::seconds(1), [&](XEvent& e) {
                if (e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == atoms->timestamp)
                    return true;
                handle(e);
                return false;
            }))
            return CurrentTime;
        return ev.xproperty.time;
    }

    Status become_owner(int which, std::string new_text) {
        // The server's time first: a SelectionClear met while waiting for it ends the earlier
        // ownership and empties the text, so the new text is taken only after that.
        const Time t = server_time();
        Owned& s = sel[which];
        s.text = std::move(new_text);
        XSetSelectionOwner(dpy, atoms->selection[which], win, t);
        if (XGetSelectionOwner(dpy, atoms->selection[which]) != win) {
            s.owned = false;
            s.text.clear();
            return err(which == kPrimary ? "could not take ownership of the X primary selection"
                                         : "could not take ownership of the X clipboard");
        }
        s.owned = true;
        std::lock_guard lock(m);
        ++taken[which];
        fetched_by[which].clear();
        return {};
    }

    bool fetched_since(const Mark& since, unsigned long window) const {
        for (int i = 0; i < kSelections; ++i) {
            if (taken[i] == since.taken[i]) continue;
            for (Window w : fetched_by[i])
                if (window == 0 || (w & ~client_mask) == (window & ~client_mask)) return true;
        }
        return false;
    }

    int selection_index(Atom a) const {
        for (int i = 0; i < kSelections; ++i)
            if (atoms->selection[i] == a) return i;
        return -1;
    }

    // Makes a round trip only after answering a request for the text, and then handles whatever
    // came in meanwhile through the same loops as every other event.
    void handle(XEvent& ev) {
        if (ev.type == SelectionClear) {
            if (const int i = selection_index(ev.xselectionclear.selection); i >= 0) {
                sel[i].owned = false;
                sel[i].text.clear();
            }
        } else if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        }
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom prop = req.property == None ? req.target : req.property;

        const int which = selection_index(req.selection);
        bool text_sent = false;
        if (which >= 0 && sel[which].owned && req.owner == win) {
            const std::string& text = sel[which].text;
            const Atom& t = req.target;
            if (t == atoms->targets) {
                const Atom list[] = {atoms->targets, atoms->utf8, XA_STRING, atoms->text, atoms->text_plain_utf8};
                XChangeProperty(dpy, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list), 5);
                reply.property = prop;
            } else if (t == atoms->utf8 || t == atoms->text || t == atoms->text_plain_utf8 || t == XA_STRING) {
                const Atom type = t == atoms->text ? atoms->utf8 : t;
                std::string data = t == XA_STRING ? utf8_to_latin1(text) : text;
                send_data(req.requestor, prop, type, std::move(data));
                reply.property = prop;
                text_sent = true;
            }
        }
        XEvent out;
        out.xselection = reply;
        XSendEvent(dpy, req.requestor, False, NoEventMask, &out);
        if (text_sent) {
            // The answer must be with the server before anyone learns of the fetch: a key sent
            // then on another connection reaches the requestor after its text.
            XSync(dpy, False);
            std::lock_guard lock(m);
            fetched_by[which].push_back(req.requestor);
            cv.notify_all();
        }
    }

    void send_data(Window requestor, Atom prop, Atom type, std::string data) {
        if (static_cast<long>(data.size()) <= kIncrThreshold) {
            XChangeProperty(dpy, requestor, prop, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
            return;
        }
        // In chunks: announce the size, then one chunk each time the requestor deletes the property.
        XSelectInput(dpy, requestor, PropertyChangeMask);
        const long size = static_cast<long>(data.size());
        XChangeProperty(dpy, requestor, prop, atoms->incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back({requestor, prop, type, std::move(data), 0});
    }

    void continue_transfer(Window w, Atom prop) {
        for (auto it = transfers.begin(); it != transfers.end(); ++it) {
            if (it->requestor != w || it->property != prop) continue;
            const size_t n = std::min(it->data.size() - it->offset, static_cast<size_t>(kIncrChunk));
            XChangeProperty(dpy, w, prop, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                            static_cast<int>(n));
            it->offset += n;
            if (n == 0) {  // the zero-length chunk ends the transfer
                XSelectInput(dpy, w, NoEventMask);
                transfers.erase(it);
            }
            return;
        }
    }
};

namespace {

X11Clipboard::Impl& owner() {
    // Never destroyed: the owner thread serves the selections until the process ends. When it
    // could not start, every call fails with the reason.
    static X11Clipboard::Impl* impl = [] {
        auto* im = new X11Clipboard::Impl();
        (void)im->start();
        return im;
    }();
    return *impl;
}

}  // namespace

X11Clipboard& X11Clipboard::instance() {
    static X11Clipboard* clip = new X11Clipboard(&owner(), kClipboard);
    return *clip;
}

X11Clipboard& X11Clipboard::primary() {
    static X11Clipboard* clip = new X11Clipboard(&owner(), kPrimary);
    return *clip;
}

X11Clipboard::Mark X11Clipboard::mark() {
    Impl& im = owner();
    std::lock_guard lock(im.m);
    Mark mark;
    for (int i = 0; i < kSelections; ++i) mark.taken[i] = im.taken[i];
    return mark;
}

bool X11Clipboard::wait_fetched(const Mark& since, unsigned long window, unsigned ms) {
    Impl& im = owner();
    if (!im.start_error.empty()) return false;
    std::unique_lock lock(im.m);
    return im.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return im.fetched_since(since, window); });
}

ClipboardAccess* X11Clipboard::terminal_selection() { return selection_ == kClipboard ? &primary() : nullptr; }

Status X11Clipboard::set_text(std::string_view text) {
    Impl& im = *impl_;
    if (!im.start_error.empty()) return err(im.start_error);
    auto req = std::make_shared<Impl::SetRequest>();
    req->selection = selection_;
    req->text = std::string(text);
    std::unique_lock lock(im.m);
    im.requests.push_back(req);
    const char one = 1;
    (void)::write(im.wake[1], &one, 1);
    // The owner thread answers within its own one-second wait for the server's time; a thread
    // that stopped answering must not hang the paste.
    if (!im.cv.wait_for(lock, std::chrono::seconds(5), [&] { return req->done; }))
        return err("the X clipboard owner does not answer");
    return req->result;
}

namespace {

// The connection that reads selections, opened on first use and kept: opening one costs more than
// the read itself. Each read makes a window of its own, so an answer that comes after its read
// gave up is never taken for the next read's.
struct Reader {
    std::mutex m;
    Display* d = nullptr;
    std::unique_ptr<Atoms> atoms;

    // Under m.
    bool open() {
        if (d) return true;
        d = XOpenDisplay(nullptr);
        if (!d) return false;
        ignore_x_errors_on(d);
        atoms = std::make_unique<Atoms>(d);
        return true;
    }
};

Reader& reader() {
    static Reader* r = new Reader();  // never destroyed: reads may run until the process ends
    return *r;
}

}  // namespace

std::optional<std::string> X11Clipboard::read_text() {
    Reader& r = reader();
    std::lock_guard lock(r.m);
    if (!r.open()) return std::nullopt;
    Display* d = r.d;
    const Atoms& a = *r.atoms;
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    // Each step (the answer, then every chunk of a large transfer) gets its own deadline.
    auto deadline = Clock::now() + kReadDeadline;

    auto fetch = [&](Atom target) -> std::optional<std::string> {
        XConvertSelection(d, a.selection[selection_], target, a.property, w, CurrentTime);
        XFlush(d);
        XEvent ev;
        if (!wait_event(d, ev, deadline, [&](XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == w;
            }))
            return std::nullopt;
        if (ev.xselection.property == None) return std::nullopt;

        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, a.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) != Success)
            return std::nullopt;
        if (type == a.incr) {
            XFree(data);
            std::string all;
            for (;;) {  // each deletion of the property asks for the next chunk
                if (!wait_event(d, ev, deadline, [&](XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == w &&
                               e.xproperty.atom == a.property && e.xproperty.state == PropertyNewValue;
                    }))
                    return std::nullopt;
                data = nullptr;
                if (XGetWindowProperty(d, w, a.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                                       &format, &count, &after, &data) != Success)
                    return std::nullopt;
                const size_t bytes = count * static_cast<size_t>(format / 8);
                if (data) all.append(reinterpret_cast<const char*>(data), bytes);
                if (data) XFree(data);
                if (count == 0) return all;
                deadline = Clock::now() + kReadDeadline;
            }
        }
        std::string out;
        if (data && format == 8) out.assign(reinterpret_cast<const char*>(data), count);
        if (data) XFree(data);
        if (format != 8) return std::nullopt;
        return out;
    };

    std::optional<std::string> text = fetch(a.utf8);
    if (!text) {
        if (std::optional<std::string> latin = fetch(XA_STRING)) text = latin1_to_utf8(*latin);
    }
    XDestroyWindow(d, w);
    XFlush(d);
    return text;
}

}  // namespace zirv
