// The X11 CLIPBOARD and PRIMARY selections. Setting makes this process the owner: a thread of its
// own keeps answering requests for the text after the call returns, until another program takes
// the selection. Reading converts the selection with a deadline; large transfers (INCR) are
// handled both ways. Both selections are served by the same thread and window.
//
// A paste is a session of the focused window's program: from the moment its text goes up until
// that program has finished reading, the program is served the paste's text, whatever the
// selection holds for everyone else by then (the user's text put back, a later paste's text). The
// program is its process, named by the X-Resource extension, so a read from any of its X
// connections counts; without that extension, the window's own connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inject/inject.h"

typedef struct _XDisplay Display;

namespace zirv {

// The program a paste goes to: its process (0 when not known) and its window, whose X connection
// stands for the program where the process cannot be known.
struct X11Program {
    long pid = 0;
    unsigned long window = 0;
};

// The program that owns `window`, asked through `d`.
X11Program x11_window_program(Display* d, unsigned long window);

class X11Clipboard : public ClipboardAccess {
public:
    // The process-wide CLIPBOARD (started on first use). Its display comes from $DISPLAY.
    static X11Clipboard& instance();
    // PRIMARY, which X11 terminals paste on Shift+Insert (and every X program on a middle click).
    static X11Clipboard& primary();

    std::optional<std::string> read_text() override;
    std::unique_ptr<PendingText> start_read() override;
    // Where this process owns the selection already, only the text it serves changes: a program
    // that may still be reading sees no change of owner (Chromium pastes nothing when the owner
    // changes between its two reads of one paste).
    Status set_text(std::string_view text) override;
    ClipboardAccess* terminal_selection() override;

    // Waits at most `ms` until `program` has finished reading every earlier paste (fetched it and
    // asked nothing more for kPasteSettleMs), or until the wait for its window to read one ended
    // without a read; then gives those pastes up, so that a new paste is the program's own. True
    // when a paste the program never read was given up.
    static bool wait_program_free(const X11Program& program, unsigned ms);
    // Paste number `id` of `text` into `program`'s window begins. The selections this process
    // takes until the first wait_paste_read hold its text.
    static void begin_paste(uint64_t id, const X11Program& program, std::string_view text);
    // Waits at most `ms` until the paste's program has fetched the text of a selection the paste
    // set and then asked nothing more of them for `quiet_ms`. Requests for the list of formats do
    // not count as fetches but do as asking. A fetch counts for the paste whose text it was
    // served, once its answer has reached the server, so keys sent afterwards reach the program
    // after the text. When the time is over with nothing fetched, the program keeps being served
    // the paste's text for kLateReaderMs; once it has fetched it, until it has asked nothing for
    // kPasteSettleMs.
    static PasteRead wait_paste_read(uint64_t id, unsigned ms, unsigned quiet_ms);
    // The paste's keys were never sent: nothing is to be read.
    static void cancel_paste(uint64_t id);
    // The end of the program: every wait ends (Ended) and every program is served what the
    // selections hold.
    static void end_waits();
    // Hands the CLIPBOARD text to the owner of CLIPBOARD_MANAGER (SAVE_TARGETS), where this
    // process owns CLIPBOARD and a clipboard manager runs; waits at most `ms` for it. True when
    // the manager said it has taken the text.
    static bool hand_to_clipboard_manager(unsigned ms);

    struct Impl;

private:
    X11Clipboard(int selection) : selection_(selection) {}
    int selection_;
};

}  // namespace zirv
