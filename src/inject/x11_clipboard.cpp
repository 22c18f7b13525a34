#include "inject/x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <xcb/xcb.h>
#undef Status  // Xlib's macro; zirv::Status is meant below
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// At the end of the program: how long a clipboard manager may take to answer SAVE_TARGETS, and
// how long programs that copy each new owner's text get to fetch it.
constexpr auto kManagerAnswer = std::chrono::milliseconds(2000);
constexpr auto kCopyAfterRetake = std::chrono::milliseconds(1000);

constexpr int kClipboard = 0;
constexpr int kPrimary = 1;
constexpr int kSelections = 2;

struct Atoms {
    Atom selection[kSelections];
    Atom targets, utf8, text, text_plain_utf8, incr, timestamp, property, multiple, atom_pair, manager,
        save_targets;
    explicit Atoms(Display* d)
        : selection{XInternAtom(d, "CLIPBOARD", False), XA_PRIMARY},
          targets(XInternAtom(d, "TARGETS", False)),
          utf8(XInternAtom(d, "UTF8_STRING", False)),
          text(XInternAtom(d, "TEXT", False)),
          text_plain_utf8(XInternAtom(d, "text/plain;charset=utf-8", False)),
          incr(XInternAtom(d, "INCR", False)),
          timestamp(XInternAtom(d, "TIMESTAMP", False)),
          property(XInternAtom(d, "ZIRV_SELECTION", False)),
          multiple(XInternAtom(d, "MULTIPLE", False)),
          atom_pair(XInternAtom(d, "ATOM_PAIR", False)),
          manager(XInternAtom(d, "CLIPBOARD_MANAGER", False)),
          save_targets(XInternAtom(d, "SAVE_TARGETS", False)) {}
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

bool has_xres(Display* d) {
    int event_base, error_base;
    return XResQueryExtension(d, &event_base, &error_base);
}

// The process of the client that made `resource`; 0 when the server cannot tell (no X-Resource
// extension, a client on another machine).
long client_pid(Display* d, XID resource) {
    XResClientIdSpec asked{resource, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(d, 1, &asked, &n, &ids) != Success) return 0;
    long pid = 0;
    for (long i = 0; i < n; ++i)
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = std::max(0L, static_cast<long>(XResGetClientPid(&ids[i])));
    XResClientIdsDestroy(n, ids);
    return pid;
}

// The windows this process reads selections into: a read of its own is always served what the
// selection holds, also when a paste goes to one of this process's own windows.
struct ReaderWindows {
    std::mutex m;
    std::set<unsigned long> windows;
    void add(unsigned long w) {
        std::lock_guard lock(m);
        windows.insert(w);
    }
    void remove(unsigned long w) {
        std::lock_guard lock(m);
        windows.erase(w);
    }
    bool has(unsigned long w) {
        std::lock_guard lock(m);
        return windows.contains(w);
    }
};

ReaderWindows& reader_windows() {
    static ReaderWindows* r = new ReaderWindows();
    return *r;
}

}  // namespace

X11Program x11_window_program(Display* d, unsigned long window) {
    X11Program p;
    p.window = window;
    if (window != 0 && has_xres(d)) p.pid = client_pid(d, window);
    return p;
}

struct X11Clipboard::Impl {
    Display* dpy = nullptr;
    Window win = 0;
    std::unique_ptr<Atoms> atoms;
    int wake[2] = {-1, -1};
    bool xres = false;

    // Starting is tried again on the next call when it failed: a thread the system refused once
    // may be had later.
    std::mutex start_m;
    bool running = false;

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

    // Per selection, changed by the owner thread only; under `m`, as other threads read it.
    struct Owned {
        bool owned = false;
        std::string text;
        // The text changed without a change of owner: clipboard managers, which copy what each
        // new owner offers, have not seen it. The owner takes the selection anew once no program
        // may still be reading a paste (owner thread only).
        bool retake = false;
    };
    Owned sel[kSelections];
    // When the selection was last taken anew at the end of the program, and when another program
    // last fetched a text (under `m`).
    std::optional<Clock::time_point> retaken_at_end;
    Clock::time_point others_fetched_at{};

    // One paste: the text its program is served until it has finished reading (under `m`; `cv` is
    // told of each request and of each selection lost).
    struct Session {
        uint64_t id = 0;
        long pid = 0;
        unsigned long client = 0;  // the window's connection; 0 when the window was not known
        std::string text;
        bool taking = true;        // selections taken now are taken for this paste
        bool set[kSelections] = {false, false};
        bool fetched = false;      // its text was sent to the program
        Clock::time_point last_request{};
        bool waited = false;       // the wait for its window is over
        bool late = false;         // the wait ended unread: served until `late_until`
        Clock::time_point late_until{};
        bool dropped = false;      // given up for a later paste into the same program
    };
    std::list<Session> sessions;
    bool ending = false;

    // The hand-over to a clipboard manager (under `m`).
    bool handover_asked = false;
    bool handover_sent = false;
    bool handover_done = false;
    bool handover_ok = false;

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

    Status ensure_started() {
        std::lock_guard lock(start_m);
        if (running) return {};
        if (!dpy) {
            dpy = XOpenDisplay(nullptr);
            if (!dpy) return err("cannot open the X display");
            ignore_x_errors_on(dpy);
            if (xcb_connection_t* c = XGetXCBConnection(dpy)) client_mask = xcb_get_setup(c)->resource_id_mask;
            xres = has_xres(dpy);
            atoms = std::make_unique<Atoms>(dpy);
            win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), -10, -10, 1, 1, 0, 0, 0);
            XSelectInput(dpy, win, PropertyChangeMask);
            XFlush(dpy);
        }
        if (wake[0] < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("pipe failed");
        if (!try_spawn_named("zirv-clipboard", [this] { loop(); })) return err("cannot start the clipboard thread");
        running = true;
        return {};
    }

    void wake_up() {
        const char one = 1;
        (void)::write(wake[1], &one, 1);
    }

    void loop() {
        for (;;) {
            // Taking ownership makes round trips, and the replies bring in whatever the server
            // sent before them: those events are in Xlib's queue, no longer on the socket, so
            // they are handled before the thread sleeps on the socket.
            take_requests();
            retake_when_quiet();
            start_handover();
            while (XPending(dpy) > 0) {  // also flushes what the answers wrote
                XEvent ev;
                XNextEvent(dpy, &ev);
                handle(ev);
            }
            pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
            ::poll(p, 2, sessions_timeout());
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
        Owned& s = sel[which];
        // Still the owner (any SelectionClear already sent has been handled by the time the
        // server answers): only the text changes, and nobody sees a new owner.
        if (s.owned && XGetSelectionOwner(dpy, atoms->selection[which]) == win) {
            while (XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                handle(ev);
            }
            if (s.owned) {
                std::lock_guard lock(m);
                s.text = std::move(new_text);
                s.retake = true;
                mark_taken(which);
                return {};
            }
        }
        // The server's time first: a SelectionClear met while waiting for it ends the earlier
        // ownership and empties the text, so the new text is taken only after that.
        const Time t = server_time();
        s.text = std::move(new_text);
        XSetSelectionOwner(dpy, atoms->selection[which], win, t);
        const bool taken = XGetSelectionOwner(dpy, atoms->selection[which]) == win;
        std::lock_guard lock(m);
        s.owned = taken;
        s.retake = false;
        if (!taken) {
            s.text.clear();
            return err(which == kPrimary ? "could not take ownership of the X primary selection"
                                         : "could not take ownership of the X clipboard");
        }
        mark_taken(which);
        return {};
    }

    // Owner thread: takes anew each selection whose text changed in place, once no program is
    // served a paste from it any more, so that clipboard managers copy what it holds now.
    // True when one was taken.
    bool retake_when_quiet() {
        bool any = false;
        for (int i = 0; i < kSelections; ++i) {
            if (!sel[i].retake || !sel[i].owned) continue;
            {
                std::lock_guard lock(m);
                const auto now = Clock::now();
                if (std::any_of(sessions.begin(), sessions.end(),
                                [&](const Session& s) { return s.set[i] && serving(s, now); }))
                    continue;
            }
            const Time t = server_time();
            if (!sel[i].owned) continue;  // another program took it meanwhile
            XSetSelectionOwner(dpy, atoms->selection[i], win, t);
            sel[i].retake = false;
            any = true;
        }
        return any;
    }

    // Under `m`.
    void mark_taken(int which) {
        for (Session& p : sessions)
            if (p.taking) p.set[which] = true;
    }

    // Under `m`: whether the session's program is still served its text.
    static bool serving(const Session& s, Clock::time_point now) {
        if (s.dropped || s.client == 0) return false;
        if (s.fetched) return now < s.last_request + std::chrono::milliseconds(kPasteSettleMs);
        if (s.late) return now < s.late_until;
        return true;
    }

    static bool same_program(const Session& s, long pid, unsigned long client) {
        if (s.pid > 0 && pid > 0) return s.pid == pid;
        return s.client != 0 && s.client == client;
    }

    // Under `m`, owner thread: drops the sessions that are over; gives the milliseconds until the
    // next one is, or -1 when none waits for time.
    int sessions_timeout() {
        std::lock_guard lock(m);
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        std::erase_if(sessions, [&](const Session& s) {
            if (!s.waited) return false;  // its wait reads it
            bool held = false;
            for (int i = 0; i < kSelections; ++i) held = held || (s.set[i] && sel[i].owned);
            if (!held || !serving(s, now)) return true;
            const auto ends = s.fetched ? s.last_request + std::chrono::milliseconds(kPasteSettleMs) : s.late_until;
            if (!next || ends < *next) next = ends;
            return false;
        });
        cv.notify_all();  // a program whose earlier paste is over may take the next one
        if (!next) return -1;
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
    }

    int selection_index(Atom a) const {
        for (int i = 0; i < kSelections; ++i)
            if (atoms->selection[i] == a) return i;
        return -1;
    }

    // Makes round trips only while answering a request, and then handles whatever came in
    // meanwhile through the same loops as every other event.
    void handle(XEvent& ev) {
        if (ev.type == SelectionClear) {
            if (const int i = selection_index(ev.xselectionclear.selection); i >= 0) {
                std::lock_guard lock(m);
                sel[i].owned = false;
                sel[i].text.clear();
                cv.notify_all();
            }
        } else if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        } else if (ev.type == SelectionNotify && ev.xselection.requestor == win &&
                   ev.xselection.selection == atoms->manager) {
            std::lock_guard lock(m);
            handover_done = true;
            handover_ok = ev.xselection.property != None;
            cv.notify_all();
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        }
    }

    bool is_text_target(Atom t) const {
        return t == atoms->utf8 || t == atoms->text || t == atoms->text_plain_utf8 || t == XA_STRING;
    }

    // Writes `text` converted to `target` into the requestor's property; false for a target this
    // owner does not offer.
    bool convert(Window requestor, Atom target, Atom prop, const std::string& text) {
        if (target == atoms->targets) {
            const Atom list[] = {atoms->targets, atoms->utf8, XA_STRING, atoms->text, atoms->text_plain_utf8,
                                 atoms->multiple};
            XChangeProperty(dpy, requestor, prop, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 6);
            return true;
        }
        if (!is_text_target(target)) return false;
        const Atom type = target == atoms->text ? atoms->utf8 : target;
        send_data(requestor, prop, type, target == XA_STRING ? utf8_to_latin1(text) : text);
        return true;
    }

    // The (target, property) pairs of a MULTIPLE request, as the requestor left them.
    std::vector<Atom> multiple_pairs(Window requestor, Atom prop) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::vector<Atom> pairs;
        if (XGetWindowProperty(dpy, requestor, prop, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 32 && count % 2 == 0)
            pairs.assign(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
        if (data) XFree(data);
        return pairs;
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
        uint64_t served = 0;  // the session whose text was served
        bool any_session = false;
        if (which >= 0 && sel[which].owned && req.owner == win) {
            const unsigned long client = req.requestor & ~client_mask;
            const bool own_read = reader_windows().has(req.requestor);
            {
                std::lock_guard lock(m);
                any_session = !sessions.empty() && !own_read;
            }
            // Asked of the server only while a paste may be read: one round trip per request.
            const long pid = any_session && xres ? client_pid(dpy, req.requestor) : 0;
            std::string text;
            {
                std::lock_guard lock(m);
                const auto now = Clock::now();
                Session* chosen = nullptr;
                if (!own_read)
                    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
                        if (it->set[which] && serving(*it, now) && same_program(*it, pid, client)) {
                            chosen = &*it;
                            break;
                        }
                text = chosen ? chosen->text : sel[which].text;
                if (chosen) {
                    chosen->last_request = now;
                    served = chosen->id;
                } else if (!own_read) {
                    // A paste whose window was not known counts any program's request for its text.
                    for (Session& s : sessions)
                        if (s.client == 0 && !s.waited && s.set[which] && s.text == text) {
                            s.last_request = now;
                            served = s.id;
                        }
                }
            }
            if (req.target == atoms->multiple) {
                std::vector<Atom> pairs = multiple_pairs(req.requestor, prop);
                for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
                    if (pairs[i + 1] == None || !convert(req.requestor, pairs[i], pairs[i + 1], text)) pairs[i + 1] = None;
                    else text_sent = text_sent || is_text_target(pairs[i]);
                }
                XChangeProperty(dpy, req.requestor, prop, atoms->atom_pair, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
                reply.property = prop;
            } else if (convert(req.requestor, req.target, prop, text)) {
                reply.property = prop;
                text_sent = is_text_target(req.target);
            }
        }
        XEvent out;
        out.xselection = reply;
        XSendEvent(dpy, req.requestor, False, NoEventMask, &out);
        if (text_sent && !reader_windows().has(req.requestor)) {
            std::lock_guard lock(m);
            others_fetched_at = Clock::now();
            cv.notify_all();
        }
        if (text_sent && served != 0) {
            // The answer must be with the server before anyone learns of the fetch: a key sent
            // then on another connection reaches the requestor after its text.
            XSync(dpy, False);
            std::lock_guard lock(m);
            for (Session& s : sessions)
                if (s.id == served) s.fetched = true;
        }
        if (served != 0) {
            std::lock_guard lock(m);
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

    // Owner thread: asks the clipboard manager to save CLIPBOARD, once it was asked for.
    void start_handover() {
        {
            std::lock_guard lock(m);
            if (!handover_asked || handover_sent) return;
            handover_sent = true;
        }
        // Every paste has ended by now: what changed in place is shown to the clipboard managers
        // that copy each new owner's text.
        if (retake_when_quiet()) {
            std::lock_guard lock(m);
            retaken_at_end = Clock::now();
        }
        if (!sel[kClipboard].owned || XGetSelectionOwner(dpy, atoms->manager) == None) {
            std::lock_guard lock(m);
            handover_done = true;
            cv.notify_all();
            return;
        }
        // The targets to save: the text in every form this owner offers.
        const Atom list[] = {atoms->utf8, XA_STRING, atoms->text, atoms->text_plain_utf8};
        XChangeProperty(dpy, win, atoms->property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list), 4);
        XConvertSelection(dpy, atoms->manager, atoms->save_targets, atoms->property, win, server_time());
        XFlush(dpy);
    }
};

namespace {

X11Clipboard::Impl& owner() {
    // Never destroyed: the owner thread serves the selections until the process ends.
    static X11Clipboard::Impl* impl = new X11Clipboard::Impl();
    return *impl;
}

}  // namespace

X11Clipboard& X11Clipboard::instance() {
    static X11Clipboard* clip = new X11Clipboard(kClipboard);
    return *clip;
}

X11Clipboard& X11Clipboard::primary() {
    static X11Clipboard* clip = new X11Clipboard(kPrimary);
    return *clip;
}

bool X11Clipboard::wait_program_free(const X11Program& program, unsigned ms) {
    Impl& im = owner();
    if (!im.ensure_started()) return false;
    std::unique_lock lock(im.m);
    const unsigned long client = program.window == 0 ? 0 : program.window & ~im.client_mask;
    if (client == 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    auto mine = [&](const Impl::Session& s) { return !s.dropped && Impl::same_program(s, program.pid, client); };
    for (;;) {
        const auto now = Clock::now();
        bool busy = false;
        auto next = deadline;
        for (const Impl::Session& s : im.sessions) {
            if (!mine(s)) continue;
            if (s.fetched) {
                const auto settled = s.last_request + std::chrono::milliseconds(kPasteSettleMs);
                if (now < settled) {
                    busy = true;
                    next = std::min(next, settled);
                }
            } else if (!s.waited) {
                busy = true;  // its wait ends at its bound at the latest
            }
        }
        if (!busy || im.ending || now >= deadline) break;
        im.cv.wait_until(lock, next);
    }
    bool unread = false;
    for (Impl::Session& s : im.sessions)
        if (mine(s)) {
            unread = unread || !s.fetched;
            s.dropped = true;
        }
    im.cv.notify_all();
    im.wake_up();  // what the dropped sessions held back may be done now
    return unread;
}

void X11Clipboard::begin_paste(uint64_t id, const X11Program& program, std::string_view text) {
    Impl& im = owner();
    if (!im.ensure_started()) return;
    std::lock_guard lock(im.m);
    for (Impl::Session& s : im.sessions) s.taking = false;
    Impl::Session s;
    s.id = id;
    s.pid = program.pid;
    s.client = program.window == 0 ? 0 : program.window & ~im.client_mask;
    s.text = std::string(text);
    im.sessions.push_back(std::move(s));
    im.cv.notify_all();
}

PasteRead X11Clipboard::wait_paste_read(uint64_t id, unsigned ms, unsigned quiet_ms) {
    Impl& im = owner();
    std::unique_lock lock(im.m);
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    const auto quiet = std::chrono::milliseconds(quiet_ms);
    auto find = [&]() -> Impl::Session* {
        for (Impl::Session& s : im.sessions)
            if (s.id == id) return &s;
        return nullptr;
    };
    if (Impl::Session* s = find()) s->taking = false;
    auto over = [&](PasteRead r) {
        if (Impl::Session* s = find()) s->waited = true;
        im.wake_up();  // the owner thread ends the session in time
        return r;
    };
    for (;;) {
        Impl::Session* p = find();
        if (im.ending) return over(PasteRead::Ended);
        if (!p) return PasteRead::Read;  // not known here: the fixed waits alone hold
        if (p->dropped) return over(PasteRead::Superseded);
        bool held = false;
        for (int i = 0; i < kSelections; ++i) held = held || (p->set[i] && im.sel[i].owned);
        const auto now = Clock::now();
        if (p->fetched) {
            if (!held || now >= p->last_request + quiet || now >= deadline) return over(PasteRead::Read);
            im.cv.wait_until(lock, std::min(p->last_request + quiet, deadline));
            continue;
        }
        if (!held) return over(PasteRead::Lost);
        if (now >= deadline) {
            p->late = true;
            p->late_until = now + std::chrono::milliseconds(kLateReaderMs);
            return over(PasteRead::Unread);
        }
        im.cv.wait_until(lock, deadline);
    }
}

void X11Clipboard::cancel_paste(uint64_t id) {
    Impl& im = owner();
    std::lock_guard lock(im.m);
    std::erase_if(im.sessions, [&](const Impl::Session& s) { return s.id == id; });
    im.cv.notify_all();
    im.wake_up();
}

void X11Clipboard::end_waits() {
    Impl& im = owner();
    std::lock_guard lock(im.m);
    im.ending = true;
    for (Impl::Session& s : im.sessions) s.dropped = true;
    im.cv.notify_all();
    im.wake_up();
}

bool X11Clipboard::hand_to_clipboard_manager(unsigned ms) {
    Impl& im = owner();
    {
        std::lock_guard lock(im.start_m);
        if (!im.running) return false;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(im.m);
    im.handover_asked = true;
    im.wake_up();
    // A manager that takes SAVE_TARGETS answers once it has the text; one that does not answer
    // at all (some copy each new owner's text instead) is not waited for long.
    im.cv.wait_until(lock, std::min(end, Clock::now() + kManagerAnswer), [&] { return im.handover_done; });
    // The clipboard was taken anew just now: a program that copies each new owner's text gets
    // the time to fetch it before this process, and its selections, are gone.
    if (im.retaken_at_end)
        im.cv.wait_until(lock, std::min(end, *im.retaken_at_end + kCopyAfterRetake),
                         [&] { return im.others_fetched_at > *im.retaken_at_end; });
    return im.handover_ok;
}

ClipboardAccess* X11Clipboard::terminal_selection() { return selection_ == kClipboard ? &primary() : nullptr; }

Status X11Clipboard::set_text(std::string_view text) {
    Impl& im = owner();
    if (Status s = im.ensure_started(); !s) return s;
    auto req = std::make_shared<Impl::SetRequest>();
    req->selection = selection_;
    req->text = std::string(text);
    std::unique_lock lock(im.m);
    im.requests.push_back(req);
    im.wake_up();
    // The owner thread answers within its own one-second wait for the server's time; a thread
    // that stopped answering must not hang the paste.
    if (!im.cv.wait_for(lock, std::chrono::seconds(5), [&] { return req->done; }))
        return err("the X clipboard owner does not answer");
    return req->result;
}

namespace {

// Reads one selection through its own connection and window: both text forms are asked for at
// once when the read starts, so an owner that answers late answers from what it held then, even
// after the selection has changed hands. Large answers (INCR) are taken chunk by chunk.
class SelectionRead : public PendingText {
public:
    // `both_at_once`: the Latin-1 form is asked for with the UTF-8 one, not only once the owner has
    // refused that.
    SelectionRead(Display* d, Atom selection, bool own_display, bool both_at_once)
        : d_(d), own_display_(own_display), selection_(selection) {
        const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
        incr_ = XInternAtom(d, "INCR", False);
        w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
        reader_windows().add(w_);
        XSelectInput(d, w_, PropertyChangeMask);
        forms_[0].target = utf8;
        forms_[0].property = XInternAtom(d, "ZIRV_SELECTION", False);
        forms_[1].target = XA_STRING;
        forms_[1].property = XInternAtom(d, "ZIRV_SELECTION_LATIN1", False);
        ask(forms_[0]);
        if (both_at_once) ask(forms_[1]);
        // Once the server has the requests, the owner is asked before anyone takes the selection.
        XSync(d, False);
    }
    ~SelectionRead() override {
        reader_windows().remove(w_);
        XDestroyWindow(d_, w_);
        if (own_display_) {
            forget_x_display(d_);
            XCloseDisplay(d_);
        } else {
            XFlush(d_);
        }
    }

    TextRead take(unsigned ms) override {
        std::lock_guard lock(m_);
        if (result_) return *result_;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        // Every answer asked for is awaited: a window destroyed before its answer came would
        // meet the owner with an error, which ends many programs.
        auto settled = [&] {
            if (forms_[0].done && !forms_[0].ok && !forms_[1].asked) ask(forms_[1]);
            return forms_[0].done && (!forms_[1].asked || forms_[1].done);
        };
        auto deadline = end;
        while (!settled()) {
            XEvent ev;
            if (!wait_event(d_, ev, deadline, [&](XEvent& e) {
                    return (e.type == SelectionNotify && e.xselection.requestor == w_) ||
                           (e.type == PropertyNotify && e.xproperty.window == w_ &&
                            e.xproperty.state == PropertyNewValue);
                }))
                break;
            for (Form& f : forms_) {
                if (f.done || !f.asked) continue;
                if (ev.type == SelectionNotify && ev.xselection.target == f.target && !f.incr) {
                    if (ev.xselection.property == None) {
                        f.done = true;
                        continue;
                    }
                    take_property(f);
                    // Each chunk of a large answer gets its own time.
                    if (f.incr) deadline = std::max(deadline, Clock::now() + kReadDeadline);
                } else if (ev.type == PropertyNotify && f.incr && ev.xproperty.atom == f.property) {
                    take_property(f);
                    if (!f.done) deadline = std::max(deadline, Clock::now() + kReadDeadline);
                }
            }
        }
        TextRead r;
        if (forms_[0].done && forms_[0].ok) r.text = std::move(forms_[0].data);
        else if (forms_[1].done && forms_[1].ok) r.text = latin1_to_utf8(forms_[1].data);
        r.answered = forms_[0].done && (forms_[0].ok || forms_[1].done);
        result_ = r;
        return r;
    }

private:
    struct Form {
        Atom target = None;
        Atom property = None;
        bool asked = false;
        bool incr = false;
        bool done = false;
        bool ok = false;
        std::string data;
    };

    void ask(Form& f) {
        XConvertSelection(d_, selection_, f.target, f.property, w_, CurrentTime);
        XFlush(d_);
        f.asked = true;
    }

    void take_property(Form& f) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, w_, f.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success) {
            f.done = true;
            return;
        }
        if (!f.incr && type == incr_) {
            f.incr = true;  // the chunks follow, each on a new value of the property
        } else if (f.incr) {
            if (data && count > 0) f.data.append(reinterpret_cast<const char*>(data), count * static_cast<size_t>(format / 8));
            if (count == 0) {
                f.done = true;
                f.ok = true;
            }
        } else {
            f.done = true;
            f.ok = format == 8;
            if (data && format == 8) f.data.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data) XFree(data);
    }

    Display* d_;
    bool own_display_;
    Atom selection_;
    Window w_;
    Atom incr_;
    Form forms_[2];
    std::mutex m_;
    std::optional<TextRead> result_;
};

// The connection that reads selections at once, opened on first use and kept: opening one costs
// more than the read itself. Each read makes a window of its own, so an answer that comes after
// its read gave up is never taken for the next read's.
struct Reader {
    std::mutex m;
    Display* d = nullptr;

    // Under m.
    bool open() {
        if (d) return true;
        d = XOpenDisplay(nullptr);
        if (!d) return false;
        ignore_x_errors_on(d);
        return true;
    }
};

Reader& reader() {
    static Reader* r = new Reader();  // never destroyed: reads may run until the process ends
    return *r;
}

Atom selection_atom(Display* d, int selection) {
    return selection == kPrimary ? XA_PRIMARY : XInternAtom(d, "CLIPBOARD", False);
}

}  // namespace

std::optional<std::string> X11Clipboard::read_text() {
    Reader& r = reader();
    std::lock_guard lock(r.m);
    if (!r.open()) return std::nullopt;
    SelectionRead read(r.d, selection_atom(r.d, selection_), false, false);
    return read.take(static_cast<unsigned>(kReadDeadline.count())).text;
}

std::unique_ptr<PendingText> X11Clipboard::start_read() {
    // A connection of its own: the answer may be waited for on another thread, long after.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return ClipboardAccess::start_read();
    ignore_x_errors_on(d);
    return std::make_unique<SelectionRead>(d, selection_atom(d, selection_), true, true);
}

}  // namespace zirv
