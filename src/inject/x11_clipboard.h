// The X11 CLIPBOARD and PRIMARY selections. Setting makes this process the owner: a thread of its
// own keeps answering requests for the text after the call returns, until another program takes
// the selection. Reading converts the selection with a deadline; large transfers (INCR) are
// handled both ways. Both selections are served by the same thread and window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "inject/inject.h"

namespace zirv {

class X11Clipboard : public ClipboardAccess {
public:
    // The process-wide CLIPBOARD (started on first use). Its display comes from $DISPLAY.
    static X11Clipboard& instance();
    // PRIMARY, which X11 terminals paste on Shift+Insert (and every X program on a middle click).
    static X11Clipboard& primary();

    std::optional<std::string> read_text() override;
    Status set_text(std::string_view text) override;
    ClipboardAccess* terminal_selection() override;

    // How many times each selection has been taken so far.
    struct Mark {
        unsigned long long taken[2] = {0, 0};
    };
    static Mark mark();
    // Waits at most `ms` until a program has fetched the text of a selection taken after `since`;
    // true once one has. `window` names the program (any window of its X connection); 0 means
    // any program. Requests for the list of formats alone do not count. A fetch counts once its
    // answer has reached the server, so keys sent afterwards reach the program after the text.
    static bool wait_fetched(const Mark& since, unsigned long window, unsigned ms);

    struct Impl;

private:
    X11Clipboard(Impl* impl, int selection) : impl_(impl), selection_(selection) {}
    Impl* impl_;
    int selection_;
};

}  // namespace zirv
