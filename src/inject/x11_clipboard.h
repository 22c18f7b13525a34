// The X11 CLIPBOARD selection. Setting makes this process the owner: a thread of its own keeps
// answering requests for the text after the call returns, until another program takes the
// clipboard. Reading converts the selection with a deadline; large transfers (INCR) are handled
// both ways.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "inject/inject.h"

namespace zirv {

class X11Clipboard : public ClipboardAccess {
public:
    // The process-wide owner (started on first use). Its display comes from $DISPLAY.
    static X11Clipboard& instance();

    std::optional<std::string> read_text() override;
    Status set_text(std::string_view text) override;

private:
    struct Impl;
    X11Clipboard() = default;
    Impl* impl_ = nullptr;
};

}  // namespace zirv
