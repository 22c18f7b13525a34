// The global key source the hotkey listener reads: every key press and release of the desktop,
// observed (never grabbed, so the focused application still gets every key) and named by Windows
// virtual-key codes, so the listener's key table is the same on every platform. Keys the program
// sends itself (the paste) are left out; keys other programs send count like typed ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "util/result.h"

namespace zirv {

enum class KeyEventKind { press, release, other };

struct KeyEvent {
    KeyEventKind kind = KeyEventKind::other;
    uint32_t vk = 0;  // virtual-key code; 0 for keys without one and for other events
    bool operator==(const KeyEvent&) const = default;
};

// Called on the source's thread, one event at a time. It must stay short: never block on I/O or
// a slow lock (hand work to threads).
using KeyCallback = std::function<void(const KeyEvent&)>;

class KeySource {
public:
    virtual ~KeySource() = default;
    // Delivers events to `callback` on the calling thread until stop() or until the connection
    // to the desktop ends. The error text says why it ended when it did not end through stop().
    virtual Status run(const KeyCallback& callback) = 0;
    // Makes run() return; safe from any thread.
    virtual void stop() = 0;
    // Has the focused program see another key go down and up while a modifier is held, so that
    // it never takes the modifier for a lone tap (which opens the menu bar of many programs and
    // the desktop's overview for Super). The key must do nothing of its own: type nothing, switch
    // no keyboard layout, match no shortcut, and not reach run()'s callback. Called only from
    // run()'s callback; a source that has no such key sends nothing.
    virtual void mask_modifier() {}
};

// The desktop's key source, ready to run: events are being collected from when this returns.
// Defined by the platform library (zirv_hotkey_linux: XInput2 raw key events).
Result<std::unique_ptr<KeySource>> open_desktop_key_source();

// The virtual-key code of an X keysym (the key's unshifted symbol), or 0 when it has none.
// Left and right modifiers stay apart (Alt_R is 0xA5, Super_L 0x5B); AltGr counts as right Alt.
uint32_t vk_from_keysym(uint32_t keysym);

}  // namespace zirv
