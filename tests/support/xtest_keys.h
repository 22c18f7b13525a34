// Presses keys on the test display through XTest, one keycode at a time (xdotool presses a left
// modifier together with a right one, which hides a lone right-side key).
#pragma once

#include <string>

typedef struct _XDisplay Display;

namespace zirv::test {

class XTestKeys {
public:
    explicit XTestKeys(const char* display = nullptr);  // null: $DISPLAY
    ~XTestKeys();
    XTestKeys(const XTestKeys&) = delete;
    XTestKeys& operator=(const XTestKeys&) = delete;

    bool ok() const { return d_ != nullptr; }
    // Keys by keysym name ("Alt_R", "Escape", "F5", "Super_L", "v"). False when the name is
    // unknown or the keyboard map has no key for it.
    bool press(const std::string& keysym_name);
    bool release(const std::string& keysym_name);
    bool tap(const std::string& keysym_name);

private:
    bool send(const std::string& keysym_name, bool down);
    Display* d_ = nullptr;
};

}  // namespace zirv::test
