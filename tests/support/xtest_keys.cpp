/*
 * Looks a key up by name in the server's keyboard map and injects its press or release; every
 * public call ends in send.
 */
#include "support/xtest_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zirv::test {

XTestKeys::XTestKeys(const char* display) : d_(XOpenDisplay(display)) {}

XTestKeys::~XTestKeys() {
    if (d_) XCloseDisplay(d_);
}

bool XTestKeys::send(const std::string& name, bool down) {
    if (!d_) return false;
    const KeySym sym = XStringToKeysym(name.c_str());
    if (sym == NoSymbol) return false;
    // Finds the key but presses no modifiers: "A" usually shares its keycode with "a", so Shift
    // needs a press of its own.
    const KeyCode kc = XKeysymToKeycode(d_, sym);
    if (kc == 0) return false;
    XTestFakeKeyEvent(d_, kc, down ? True : False, CurrentTime);
    // Without this the request could stay in Xlib's output buffer; it returns once the server has
    // processed it.
    XSync(d_, False);
    return true;
}

bool XTestKeys::press(const std::string& name) { return send(name, true); }
bool XTestKeys::release(const std::string& name) { return send(name, false); }
bool XTestKeys::tap(const std::string& name) { return press(name) && release(name); }

}  // namespace zirv::test
