#include "inject/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's macro; zirv::Status is meant below
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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

    // Per selection, changed by the owner thread only; `owned` under `m`, as other threads read it.
    struct Owned {
        bool owned = false;
        std::string text;
    };
    Owned sel[kSelections];

    // The newest paste and what its window's program has asked of the selections it set (under
    // `m`; `cv` is told of each request and of each selection lost).
    struct Paste {
        uint64_t id = 0;
        unsigned long client = 0;  // the program of the paste's window; 0 when it was not known
        std::string text;
        bool taking = false;       // selections taken now are taken for this paste
        bool set[kSelections] = {false, false};
        bool fetched = false;      // its text was sent to the program
        Clock::time_point last_request{};
        bool late = false;         // handed to `late`
    };
    Paste paste;
    // Programs whose window had not read its paste by the time the paste stopped waiting: they
    // get that text when they read at last, everyone else what the selection holds (under `m`).
    struct LateReader {
        unsigned long client;
        std::optional<std::string> text[kSelections];
        Clock::time_point until;
        bool fetched = false;
        Clock::time_point last_request{};
    };
    std::vector<LateReader> late;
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
            ::poll(p, 2, late_readers_timeout());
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
        const bool taken = XGetSelectionOwner(dpy, atoms->selection[which]) == win;
        std::lock_guard lock(m);
        s.owned = taken;
        if (!taken) {
            s.text.clear();
            return err(which == kPrimary ? "could not take ownership of the X primary selection"
                                         : "could not take ownership of the X clipboard");
        }
        if (paste.taking) paste.set[which] = true;
        return {};
    }

    // Under `m`. The program of the paste's window keeps getting the paste's text, from the
    // selections that still hold it, unless it is `except`'s program.
    void hand_to_late_reader(Paste& p, unsigned long except) {
        if (p.late || p.fetched || p.client == 0 || p.client == except) return;
        p.late = true;
        LateReader reader{p.client, {}, Clock::now() + std::chrono::milliseconds(kLateReaderMs)};
        bool any = false;
        for (int i = 0; i < kSelections; ++i)
            if (p.set[i] && sel[i].owned) {
                reader.text[i] = p.text;
                any = true;
            }
        if (!any) return;
        late.push_back(std::move(reader));
        const char one = 1;
        (void)::write(wake[1], &one, 1);  // the owner thread ends it in time
    }

    // Owner thread: drops the late readers whose time is over; gives the milliseconds until the
    // next one ends, or -1 when none waits.
    int late_readers_timeout() {
        std::lock_guard lock(m);
        const auto now = Clock::now();
        const auto quiet = std::chrono::milliseconds(kPasteReadQuietMs);
        auto ends = [&](const LateReader& r) { return r.fetched ? std::min(r.until, r.last_request + quiet) : r.until; };
        std::erase_if(late, [&](const LateReader& r) {
            return ends(r) <= now || std::none_of(std::begin(r.text), std::end(r.text), [](const auto& t) { return t.has_value(); });
        });
        if (late.empty()) return -1;
        auto next = ends(late.front());
        for (const LateReader& r : late) next = std::min(next, ends(r));
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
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
                std::lock_guard lock(m);
                sel[i].owned = false;
                sel[i].text.clear();
                // Another program holds it now: what it serves is the user's, for every reader.
                for (LateReader& r : late) r.text[i].reset();
                cv.notify_all();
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
        bool for_paste = false;
        bool late_reader = false;
        std::string late_text;
        const unsigned long client = req.requestor & ~client_mask;
        if (which >= 0 && sel[which].owned && req.owner == win) {
            {
                std::lock_guard lock(m);
                const auto now = Clock::now();
                // Every request of the paste's program counts, the list of formats too: it reads
                // the text only once it asks nothing more.
                if (paste.id != 0 && paste.set[which] && (paste.client == 0 || paste.client == client)) {
                    for_paste = true;
                    paste.last_request = now;
                }
                for (LateReader& r : late)
                    if (r.client == client && r.text[which]) {
                        late_reader = true;
                        late_text = *r.text[which];
                        r.last_request = now;
                    }
            }
            const std::string& text = late_reader ? late_text : sel[which].text;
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
            if (for_paste) paste.fetched = true;
            if (late_reader)
                for (LateReader& r : late)
                    if (r.client == client && r.text[which]) r.fetched = true;
        }
        if (for_paste || late_reader) cv.notify_all();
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

void X11Clipboard::begin_paste(uint64_t id, unsigned long window, std::string_view text) {
    Impl& im = owner();
    std::lock_guard lock(im.m);
    const unsigned long client = window == 0 ? 0 : window & ~im.client_mask;
    // The earlier paste's window may read yet: its program gets that paste's text then, unless
    // it is this paste's program, which is to read this one.
    im.hand_to_late_reader(im.paste, client);
    if (client != 0) std::erase_if(im.late, [&](const Impl::LateReader& r) { return r.client == client; });
    im.paste = Impl::Paste{};
    im.paste.id = id;
    im.paste.client = client;
    im.paste.text = std::string(text);
    im.paste.taking = true;
    im.cv.notify_all();
}

PasteRead X11Clipboard::wait_paste_read(uint64_t id, unsigned ms, unsigned quiet_ms) {
    Impl& im = owner();
    std::unique_lock lock(im.m);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const auto quiet = std::chrono::milliseconds(quiet_ms);
    if (im.paste.id == id) im.paste.taking = false;
    for (;;) {
        Impl::Paste& p = im.paste;
        if (p.id != id) return PasteRead::Superseded;
        bool held = false;
        for (int i = 0; i < kSelections; ++i) held = held || (p.set[i] && im.sel[i].owned);
        const auto now = Clock::now();
        if (p.fetched) {
            if (!held || now >= p.last_request + quiet || now >= deadline) return PasteRead::Read;
            im.cv.wait_until(lock, std::min(p.last_request + quiet, deadline));
            continue;
        }
        if (!held) return PasteRead::Lost;
        if (now >= deadline) {
            im.hand_to_late_reader(p, 0);
            return PasteRead::Unread;
        }
        im.cv.wait_until(lock, deadline);
    }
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
