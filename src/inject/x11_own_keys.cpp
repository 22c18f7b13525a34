/*
 * Keeps a mutex-guarded list of the key events this process has sent through XTest and not yet
 * seen come back. send_key adds an entry under a new ticket, sends the key and then a fence
 * carrying that ticket. On the listener's side, take removes the first entry with the same key and
 * direction, and fence removes whatever is left under its ticket. Nothing is noted until attach
 * has supplied a window.
 */
#include "inject/x11_own_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace zirv::own_keys {
namespace {

struct Noted {
    uint64_t ticket;
    unsigned keycode;
    bool press;
};

struct Ledger {
    std::mutex m;
    XID window = 0;
    XID atom = 0;
    // Not reset by attach or detach, so a late fence from an earlier attachment cannot match a
    // newer entry.
    uint64_t next = 0;
    std::deque<Noted> pending;
};

Ledger& ledger() {
    static Ledger l;
    return l;
}

}  // namespace

void attach(XID fence_window, XID fence_atom) {
    Ledger& l = ledger();
    std::lock_guard lock(l.m);
    l.window = fence_window;
    l.atom = fence_atom;
    l.pending.clear();
}

void detach() {
    Ledger& l = ledger();
    std::lock_guard lock(l.m);
    l.window = 0;
    l.atom = 0;
    l.pending.clear();
}

bool take(unsigned keycode, bool press) {
    Ledger& l = ledger();
    std::lock_guard lock(l.m);
    auto it = std::find_if(l.pending.begin(), l.pending.end(),
                           [&](const Noted& n) { return n.keycode == keycode && n.press == press; });
    if (it == l.pending.end()) return false;
    l.pending.erase(it);
    return true;
}

void fence(uint64_t ticket) {
    Ledger& l = ledger();
    std::lock_guard lock(l.m);
    std::erase_if(l.pending, [&](const Noted& n) { return n.ticket == ticket; });
}

bool is_fence(XID message_type) {
    Ledger& l = ledger();
    std::lock_guard lock(l.m);
    // While detached the stored atom is 0, so without the first test a message type of 0 would
    // pass for a fence.
    return l.atom != 0 && message_type == l.atom;
}

bool send_key(Display* d, unsigned keycode, bool press) {
    Ledger& l = ledger();
    XID window = 0, atom = 0;
    uint64_t ticket = 0;
    {
        // Noted before it is sent: the listener may read the event before this thread runs again.
        std::lock_guard lock(l.m);
        // Copied under the lock so that the fence below goes to the listener the key was noted
        // for, even if detach runs in between.
        if (l.window != 0) {
            window = l.window;
            atom = l.atom;
            ticket = ++l.next;
            l.pending.push_back({ticket, keycode, press});
        }
    }
    const bool sent = XTestFakeKeyEvent(d, keycode, press ? True : False, CurrentTime) != 0;
    if (window != 0) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = window;
        ev.xclient.message_type = atom;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(ticket);
        // An empty event mask delivers the message to the client that made the window: the listener.
        XSendEvent(d, window, False, NoEventMask, &ev);
    }
    XSync(d, False);
    // A key that was not sent produces no event, so its note is withdrawn here; left in place, it
    // could swallow an equal key from another sender.
    if (!sent && window != 0) {
        std::lock_guard lock(l.m);
        std::erase_if(l.pending, [&](const Noted& n) { return n.ticket == ticket; });
    }
    return sent;
}

}  // namespace zirv::own_keys
