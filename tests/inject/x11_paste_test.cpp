// Pasting into a real window on the test display, and the CLIPBOARD owner seen by other programs.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <poll.h>

#include <mutex>
#include <thread>

#include "inject/inject.h"
#include "inject/x11_clipboard.h"
#include "support/paste_target_client.h"
#include "support/x11_clipboard_tools.h"

namespace zirv {
namespace {

using test::PasteTarget;
using test::xclip_get;
using test::xclip_get_selection;
using test::xclip_put;
using test::xclip_put_selection;

class X11Paste : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(target_.wait_for("ready")) << "the paste target did not get the focus"; }
    PasteTarget target_;
};

TEST_F(X11Paste, JapaneseTextArrivesInTheFocusedWindow) {
    EXPECT_EQ(foreground_app_name(), "zirv_paste_target");
    ASSERT_TRUE(paste_text("日本語の音声入力です。", false, false).ok());
    EXPECT_TRUE(target_.wait_for("paste 日本語の音声入力です。"));
    EXPECT_TRUE(target_.with_prefix("press Insert").empty());
    // Every key the paste pressed was released again.
    EXPECT_TRUE(target_.wait_for("release v"));
    EXPECT_TRUE(target_.wait_for("release Control_L"));
}

TEST_F(X11Paste, RestoreOnBringsBackThePreviousText) {
    ASSERT_TRUE(xclip_put("sentinel before dictation"));
    ASSERT_TRUE(paste_text("restored afterwards", true, false).ok());
    EXPECT_TRUE(target_.wait_for("paste restored afterwards"));
    EXPECT_TRUE(wait_pastes_finished(10000));
    EXPECT_EQ(xclip_get(), "sentinel before dictation");
}

TEST_F(X11Paste, RestoreOffLeavesThePastedText) {
    ASSERT_TRUE(xclip_put("sentinel"));
    ASSERT_TRUE(paste_text("stays on the clipboard", false, false).ok());
    EXPECT_TRUE(target_.wait_for("paste stays on the clipboard"));
    EXPECT_EQ(xclip_get(), "stays on the clipboard");
}

TEST_F(X11Paste, AutoEnterPressesReturnAfterThePaste) {
    ASSERT_TRUE(paste_text("line", false, true).ok());
    ASSERT_TRUE(target_.wait_for("press Return"));
    const auto lines = target_.lines();
    const auto paste = std::find(lines.begin(), lines.end(), "paste line");
    const auto enter = std::find(lines.begin(), lines.end(), "press Return");
    ASSERT_NE(paste, lines.end());
    EXPECT_LT(paste - lines.begin(), enter - lines.begin());
}

TEST_F(X11Paste, OverlappingPastesLeaveTheUsersClipboard) {
    ASSERT_TRUE(xclip_put("the user's own text"));
    std::thread a([] { EXPECT_TRUE(paste_text("first dictation", true, false).ok()); });
    std::thread b([] { EXPECT_TRUE(paste_text("second dictation", true, false).ok()); });
    a.join();
    b.join();
    EXPECT_TRUE(target_.wait_for("paste first dictation"));
    EXPECT_TRUE(target_.wait_for("paste second dictation"));
    EXPECT_TRUE(wait_pastes_finished(10000));
    EXPECT_EQ(xclip_get(), "the user's own text");
}

TEST_F(X11Paste, TheUsersSelectionIsLeftAloneOutsideTerminals) {
    ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
    ASSERT_TRUE(paste_text("into a text field", false, false).ok());
    EXPECT_TRUE(target_.wait_for("paste into a text field"));
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
}

// The target behaves like an X11 terminal: on Shift+Insert it reads PRIMARY, not CLIPBOARD. It
// is known as a terminal by its program's name, or by its window's class when it runs under an
// interpreter.
TEST(X11PasteTerminal, TerminalGetsShiftInsertAndTheTextInItsSelection) {
    struct Case {
        const char* program;
        const char* window_class;
    };
    for (const Case& c : {Case{"alacritty", ""}, Case{"xterm", ""}, Case{"python3", "terminator"}}) {
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(xclip_put("the user's clipboard"));
        ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
        PasteTarget terminal(c.program, c.window_class);
        ASSERT_TRUE(terminal.wait_for("ready"));
        EXPECT_EQ(foreground_app_name(), c.program);
        ASSERT_TRUE(paste_text("echo こんにちは", true, false).ok());
        EXPECT_TRUE(terminal.wait_for("paste-primary echo こんにちは"));
        EXPECT_EQ(terminal.with_prefix("press Insert").size(), 1u);
        EXPECT_TRUE(terminal.with_prefix("press v").empty());
        // Restore on: both selections hold the user's texts again.
        EXPECT_TRUE(wait_pastes_finished(10000));
        EXPECT_EQ(xclip_get(), "the user's clipboard");
        EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
    }
}

TEST(X11PasteTerminal, RestoreOffLeavesTheTextInBothSelections) {
    ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
    PasteTarget terminal("xterm");
    ASSERT_TRUE(terminal.wait_for("ready"));
    ASSERT_TRUE(paste_text("ls -l", false, false).ok());
    EXPECT_TRUE(terminal.wait_for("paste-primary ls -l"));
    EXPECT_EQ(xclip_get(), "ls -l");
    EXPECT_EQ(xclip_get_selection("primary"), "ls -l");
}

TEST(X11Clipboard, OtherProgramsReadEveryTextTarget) {
    X11Clipboard& clip = X11Clipboard::instance();
    ASSERT_TRUE(clip.set_text("café 日本").ok());
    for (const char* t : {"UTF8_STRING", "TEXT", "text/plain;charset=utf-8"}) EXPECT_EQ(xclip_get(t), "café 日本") << t;
    EXPECT_EQ(xclip_get("STRING"), "caf\xE9 ??");  // Latin-1, with what it cannot hold replaced
    const std::optional<std::string> targets = xclip_get("TARGETS");
    ASSERT_TRUE(targets);
    for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8"})
        EXPECT_NE(targets->find(t), std::string::npos) << t;
    EXPECT_EQ(clip.read_text(), "café 日本");  // its own text, read back through the server
}

TEST(X11Clipboard, PrimaryIsASelectionOfItsOwn) {
    X11Clipboard& clip = X11Clipboard::instance();
    X11Clipboard& primary = X11Clipboard::primary();
    EXPECT_EQ(clip.terminal_selection(), &primary);
    EXPECT_EQ(primary.terminal_selection(), nullptr);

    ASSERT_TRUE(clip.set_text("on the clipboard").ok());
    ASSERT_TRUE(primary.set_text("選択中の文字").ok());
    EXPECT_EQ(xclip_get(), "on the clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "選択中の文字");
    EXPECT_EQ(primary.read_text(), "選択中の文字");

    // Another program taking one selection leaves the other served.
    ASSERT_TRUE(xclip_put_selection("primary", "selected elsewhere"));
    EXPECT_EQ(primary.read_text(), "selected elsewhere");
    EXPECT_EQ(xclip_get(), "on the clipboard");
    ASSERT_TRUE(xclip_put("copied elsewhere"));
    ASSERT_TRUE(primary.set_text("selected here").ok());
    EXPECT_EQ(xclip_get_selection("primary"), "selected here");
    EXPECT_EQ(clip.read_text(), "copied elsewhere");
}

TEST(X11Clipboard, LargeTextsBothWays) {
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "行" + std::to_string(i) + "\n";
    X11Clipboard& clip = X11Clipboard::instance();
    ASSERT_TRUE(clip.set_text(big).ok());
    const std::optional<std::string> got = xclip_get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), big.size());
    EXPECT_TRUE(*got == big);

    const std::string other = big + "from another program";
    ASSERT_TRUE(xclip_put(other));
    const std::optional<std::string> read = clip.read_text();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), other.size());
    EXPECT_TRUE(*read == other);
}

// Another program takes the clipboard while a set is waiting for the server's time (held back
// here by a server grab): its SelectionClear, which ends the earlier ownership, must not empty
// the text of the ownership that the set then takes.
TEST(X11Clipboard, OwnerChangeDuringASetKeepsTheNewText) {
    X11Clipboard& clip = X11Clipboard::instance();
    ASSERT_TRUE(clip.set_text("old").ok());

    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
    XGrabServer(other);
    XSync(other, False);
    Status set;
    std::thread setter([&] { set = clip.set_text("new"); });
    // Gives the owner thread time to send its time request, which waits behind the grab. Were
    // it late, the clear would come first and the test would pass without showing the fault.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), w, CurrentTime);
    XUngrabServer(other);
    XSync(other, False);
    setter.join();
    XDestroyWindow(other, w);
    XCloseDisplay(other);

    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_EQ(xclip_get(), "new");
    EXPECT_EQ(clip.read_text(), "new");
}

// Waits for `count` SelectionNotify events for `w` until `deadline`; gives how many came.
int selection_notifies(Display* d, Window w, int count, std::chrono::steady_clock::time_point deadline) {
    int got = 0;
    while (got < count) {
        while (got < count && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == SelectionNotify && ev.xselection.requestor == w) ++got;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (got == count || left.count() <= 0) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
    return got;
}

// Requests for the text that reach the owner while it takes the clipboard anew (its round trips
// read them off the connection) are answered at once, not when some later request comes in.
TEST(X11Clipboard, EveryRequestDuringASetIsAnsweredPromptly) {
    X11Clipboard& clip = X11Clipboard::instance();
    ASSERT_TRUE(clip.set_text("before").ok());

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    constexpr int kRequests = 20;
    constexpr int kCycles = 1000;
    std::vector<Atom> props;
    for (int i = 0; i < kRequests; ++i) props.push_back(XInternAtom(d, ("ZIRV_PROBE_" + std::to_string(i)).c_str(), False));
    XSync(d, False);

    for (int cycle = 0; cycle < kCycles; ++cycle) {
        Status set;
        std::thread setter([&] { set = clip.set_text("cycle " + std::to_string(cycle)); });
        for (int i = 0; i < kRequests; ++i) {
            XConvertSelection(d, clipboard, utf8, props[static_cast<size_t>(i)], w, CurrentTime);
            XFlush(d);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        setter.join();
        ASSERT_TRUE(set.ok()) << set.error();
        // A request left in the owner's queue waits for ever here: nothing else is sent.
        const int answered = selection_notifies(d, w, kRequests, std::chrono::steady_clock::now() + std::chrono::seconds(2));
        ASSERT_EQ(answered, kRequests) << "cycle " << cycle;
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

// Reads the selection's UTF8_STRING through the connection `d` into its window `w`.
std::optional<std::string> read_through(Display* d, Window w, const char* selection) {
    const Atom prop = XInternAtom(d, "ZIRV_TEST_READ", False);
    XConvertSelection(d, XInternAtom(d, selection, False), XInternAtom(d, "UTF8_STRING", False), prop, w, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type != SelectionNotify || ev.xselection.requestor != w) continue;
            if (ev.xselection.property == None) return std::nullopt;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
            std::string text(reinterpret_cast<const char*>(data), count);
            XFree(data);
            return text;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// A window that had not read its paste when the paste stopped waiting gets that text when it reads
// at last, once; every other program gets the user's text from the start, and nobody gets it any
// more once another program holds the selection.
TEST(X11Clipboard, AWindowThatReadsLateGetsItsPasteOnce) {
    X11Clipboard& clip = X11Clipboard::instance();
    Display* late = XOpenDisplay(nullptr);
    ASSERT_NE(late, nullptr);
    const Window w = XCreateSimpleWindow(late, DefaultRootWindow(late), 0, 0, 1, 1, 0, 0, 0);
    XSync(late, False);

    for (bool taken_meanwhile : {false, true}) {
        SCOPED_TRACE(taken_meanwhile ? "another program takes the clipboard" : "nobody else takes it");
        ASSERT_TRUE(clip.set_text("the user's text").ok());
        // The window's process is this one, like ZIRV's own readers: the window's connection
        // stands for its program.
        X11Clipboard::begin_paste(9000 + taken_meanwhile, X11Program{0, w}, "dictation");
        ASSERT_TRUE(clip.set_text("dictation").ok());
        EXPECT_EQ(X11Clipboard::wait_paste_read(9000 + taken_meanwhile, 100, kPasteReadQuietMs), PasteRead::Unread);
        ASSERT_TRUE(clip.set_text("the user's text").ok());  // the restore
        EXPECT_EQ(xclip_get(), "the user's text");
        if (taken_meanwhile) {
            ASSERT_TRUE(xclip_put("copied meanwhile"));
            EXPECT_EQ(read_through(late, w, "CLIPBOARD"), "copied meanwhile");
            continue;
        }
        EXPECT_EQ(read_through(late, w, "CLIPBOARD"), "dictation");
        EXPECT_EQ(read_through(late, w, "CLIPBOARD"), "dictation");  // it reads again: still its own
        EXPECT_EQ(xclip_get(), "the user's text");
        // The owner compares the time of each request with the time of the program's last one:
        // a request made after the settle time, however busy the machine, finds the session over.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPasteSettleMs));
        EXPECT_EQ(read_through(late, w, "CLIPBOARD"), "the user's text");
    }
    XDestroyWindow(late, w);
    XCloseDisplay(late);
}

// A clipboard manager as the freedesktop convention has it: it owns CLIPBOARD_MANAGER and, asked
// for SAVE_TARGETS by the CLIPBOARD owner, fetches the text from CLIPBOARD and says it has it.
class SavingManager {
public:
    SavingManager() : d_(XOpenDisplay(nullptr)) {
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(d_, XInternAtom(d_, "CLIPBOARD_MANAGER", False), w_, CurrentTime);
        XSync(d_, False);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~SavingManager() {
        thread_.request_stop();
        thread_.join();
        XCloseDisplay(d_);
    }
    std::optional<std::string> saved() {
        std::lock_guard lock(m_);
        return saved_;
    }

private:
    bool next_event(XEvent& ev, std::stop_token& stop) {
        while (!stop.stop_requested()) {
            if (XPending(d_) > 0) {
                XNextEvent(d_, &ev);
                return true;
            }
            pollfd p{ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return false;
    }
    void serve(std::stop_token stop) {
        const Atom save = XInternAtom(d_, "SAVE_TARGETS", False);
        const Atom prop = XInternAtom(d_, "ZIRV_TEST_SAVED", False);
        XEvent ev;
        while (next_event(ev, stop)) {
            if (ev.type != SelectionRequest || ev.xselectionrequest.target != save) continue;
            const XSelectionRequestEvent r = ev.xselectionrequest;
            XConvertSelection(d_, XInternAtom(d_, "CLIPBOARD", False), XInternAtom(d_, "UTF8_STRING", False), prop, w_,
                              CurrentTime);
            XFlush(d_);
            while (next_event(ev, stop) && !(ev.type == SelectionNotify && ev.xselection.requestor == w_)) {
            }
            if (stop.stop_requested()) return;
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (ev.xselection.property != None &&
                XGetWindowProperty(d_, w_, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success &&
                data) {
                std::lock_guard lock(m_);
                saved_ = std::string(reinterpret_cast<const char*>(data), count);
            }
            if (data) XFree(data);
            XEvent out{};
            out.xselection = {SelectionNotify, 0, True, d_, r.requestor, r.selection, r.target, r.property, r.time};
            XSendEvent(d_, r.requestor, False, NoEventMask, &out);
            XFlush(d_);
        }
    }
    Display* d_;
    Window w_;
    std::mutex m_;
    std::optional<std::string> saved_;
    std::jthread thread_;
};

// At the end of the program the text on the clipboard goes to the clipboard manager, which keeps
// it once this process, and with it the selection, is gone.
TEST(X11Clipboard, TheClipboardIsHandedToTheClipboardManager) {
    SavingManager manager;
    ASSERT_TRUE(X11Clipboard::instance().set_text("終了後も残るテキスト").ok());
    EXPECT_TRUE(X11Clipboard::hand_to_clipboard_manager(10000));
    EXPECT_EQ(manager.saved(), "終了後も残るテキスト");
}

TEST(X11Clipboard, NonTextOrNoContentReadsAsNothing) {
    {
        test::TestClipboardOwner image("image/png", "\x89PNG");
        EXPECT_EQ(X11Clipboard::instance().read_text(), std::nullopt);
    }
    // The owner is gone: the clipboard has no owner at all.
    EXPECT_EQ(X11Clipboard::instance().read_text(), std::nullopt);
}

}  // namespace
}  // namespace zirv
