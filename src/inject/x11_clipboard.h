// The X11 CLIPBOARD and PRIMARY selections. Setting makes this process the owner: a thread of its
// own keeps answering requests for the text after the call returns, until another program takes
// the selection. Reading converts the selection with a deadline; large transfers (INCR) are
// handled both ways. Both selections are served by the same thread and window.
#pragma once

#include <cstdint>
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

    // Paste number `id` of `text` into `window` (0: not known) begins; it lasts until the next
    // one begins. The selections this process takes until the first wait_paste_read hold its text.
    static void begin_paste(uint64_t id, unsigned long window, std::string_view text);
    // Waits at most `ms` until the program of the paste's window (any window of its X connection;
    // any program when the window was not known) has fetched the text of a selection the paste
    // set and then asked nothing more of them for `quiet_ms`. Requests for the list of formats
    // do not count as fetches but do as asking. A fetch counts once its answer has reached the
    // server, so keys sent afterwards reach the program after the text. When the time is over
    // with nothing fetched, that program keeps getting the paste's text for kLateReaderMs, or
    // until it has fetched it and gone quiet, while every other program gets what the selection
    // holds; likewise when a later paste into another program's window begins first.
    static PasteRead wait_paste_read(uint64_t id, unsigned ms, unsigned quiet_ms);

    struct Impl;

private:
    X11Clipboard(Impl* impl, int selection) : impl_(impl), selection_(selection) {}
    Impl* impl_;
    int selection_;
};

}  // namespace zirv
