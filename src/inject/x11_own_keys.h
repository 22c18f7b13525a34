// The key events this program sends through XTest (the paste chord, and the modifiers the paste
// lets go of) reach the global key listener exactly like the user's own: XInput2 names only the
// shared XTest device as their source, and remote-desktop servers and other tools send through
// that same device. A paste that lets go of right Alt while the user holds it for the next
// dictation must not end that recording, yet a key from any other sender must still count.
//
// So the sender notes each event before it sends it, and the listener drops the one matching
// event it then sees. Right after each event the sender also sends a fence message to a window of
// the listener on the same connection; the server keeps one client's events in order, so by the
// time the listener reads the fence it has read the key event too, and a noted event that nothing
// matched is forgotten. No clock is involved: a listener that falls behind still
// drops exactly the program's own events.
#pragma once

#include <cstdint>

typedef struct _XDisplay Display;
typedef unsigned long XID;

namespace zirv::own_keys {

// Listener side. `attach` publishes the window (made by the listener on its own connection) that
// receives the fence messages and the atom that marks them; `detach` forgets both and every
// pending event, after which senders note nothing.
void attach(XID fence_window, XID fence_atom);
void detach();
// Called for a raw key event from an XTest device: true when it is one the program sent itself,
// which is then consumed.
bool take(unsigned keycode, bool press);
// Called for each fence message: the event noted as `ticket` has arrived by now (each sender's
// fence follows its own event, whatever other senders do meanwhile).
void fence(uint64_t ticket);
// Whether a client message with this type is a fence message (then its first datum is the ticket).
bool is_fence(XID message_type);

// Sender side: one key event through XTest on `d`, noted as the program's own while a listener is
// attached. False when the server refused it.
bool send_key(Display* d, unsigned keycode, bool press);

}  // namespace zirv::own_keys
