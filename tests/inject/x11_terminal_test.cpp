// Dictating into the terminal emulators of a Linux desktop: real terminals from the distribution,
// each running `cat > FILE`, must receive exactly the dictated text, and the user's clipboard and
// selection must be back afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "inject/inject.h"
#include "support/console_capture.h"
#include "support/terminal_window.h"
#include "support/x11_windows.h"
#include "support/x11_clipboard_tools.h"

namespace zirv {
namespace {

using test::TerminalWindow;
using test::xclip_get;
using test::xclip_get_selection;
using test::xclip_put;
using test::xclip_put_selection;

struct Terminal {
    const char* name;
    std::vector<std::string> command;  // up to the option that runs a command
    const char* app;                   // the foreground application's name
};

// xterm and urxvt are Xt/Xlib programs, xfce4-terminal and terminator are VTE (GTK) terminals,
// terminator runs under python3 (known by its window's class), st is an Xlib program whose
// window class differs from its name, alacritty is a Rust program with a clipboard connection of
// its own.
const Terminal kTerminals[] = {
    {"xterm", {"xterm", "-u8", "-T", "{title}", "-e"}, "xterm"},
    {"xfce4-terminal", {"xfce4-terminal", "--disable-server", "-T", "{title}", "-x"}, "xfce4-terminal"},
    {"terminator", {"terminator", "-u", "-T", "{title}", "-x"}, "python3"},
    {"urxvt", {"urxvt", "-title", "{title}", "-e"}, "urxvt"},
    {"st", {"stterm", "-t", "{title}", "-e"}, "st"},
    // alacritty reads the selections on another X connection than its window's; it draws with GL,
    // in software on the test display.
    {"alacritty", {"env", "LIBGL_ALWAYS_SOFTWARE=1", "alacritty", "-t", "{title}", "-e"}, "alacritty"},
};

class TerminalPaste : public ::testing::TestWithParam<Terminal> {};

TEST_P(TerminalPaste, ReceivesTheDictatedTextAndTheUsersSelectionsComeBack) {
    const Terminal& t = GetParam();
    ASSERT_TRUE(xclip_put("the user's clipboard"));
    ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
    TerminalWindow terminal(t.command);
    const std::string not_ready = terminal.make_ready();
    ASSERT_EQ(not_ready, "");
    EXPECT_EQ(foreground_app_name(), t.app);
    EXPECT_TRUE(foreground_is_terminal(desktop_inject_platform()));

    const std::string text = "日本語の音声入力です。ターミナルへ";
    ASSERT_TRUE(paste_text(text, /*restore_clipboard=*/true, /*auto_enter=*/false).ok());
    EXPECT_EQ(terminal.wait_to_receive(text), text) << terminal.log();
    EXPECT_TRUE(wait_pastes_finished(10000));
    EXPECT_EQ(xclip_get(), "the user's clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");

    // A second dictation, with Enter: the terminal turns it into a newline.
    const std::string second = "二回目";
    ASSERT_TRUE(paste_text(second, true, /*auto_enter=*/true).ok());
    EXPECT_EQ(terminal.wait_to_receive(text + second + "\n"), text + second + "\n") << terminal.log();
    EXPECT_TRUE(wait_pastes_finished(10000));
    EXPECT_EQ(xclip_get(), "the user's clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
}

// A terminal busy at the moment of the paste reads the selection only when it gets round to the
// keys: it must still get the dictation, never the user's old selection, and Return only after
// the text. One that has not read by the bound gets no Return (a half-typed command line must not
// run), but still the dictation when it reads at last. The user's clipboard and selection are
// back once the paste has finished.
TEST(BusyTerminal, ReadingThePasteLateStillGetsTheDictationAndReturnOnlyAfterIt) {
    struct Case {
        std::chrono::milliseconds stall;
        bool enter;
        bool read_in_time;  // before the bound: Return follows the text
    };
    const Case cases[] = {{std::chrono::milliseconds(300), false, true},
                          {std::chrono::milliseconds(1000), false, true},
                          {std::chrono::milliseconds(2000), false, true},
                          {std::chrono::milliseconds(1000), true, true},
                          {std::chrono::milliseconds(6000), false, false},
                          {std::chrono::milliseconds(6000), true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stalled " + std::to_string(c.stall.count()) + " ms, Enter " + (c.enter ? "on" : "off"));
        ASSERT_TRUE(xclip_put("the user's clipboard"));
        ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
        TerminalWindow terminal(kTerminals[0].command);
        ASSERT_EQ(terminal.make_ready(), "");

        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
        std::thread resume([&] {
            std::this_thread::sleep_for(c.stall);
            ::kill(terminal.pid(), SIGCONT);
        });
        const std::string text = "遅れて読む端末への音声入力";
        const Status pasted = paste_text(text, /*restore_clipboard=*/true, c.enter);
        EXPECT_TRUE(wait_pastes_finished(15000));
        // Every other program gets the user's texts back, whether the terminal has read yet or not.
        EXPECT_EQ(xclip_get(), "the user's clipboard");
        EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
        resume.join();
        ASSERT_TRUE(pasted.ok()) << pasted.error();
        const std::string expected = text + (c.enter && c.read_in_time ? "\n" : "");
        EXPECT_EQ(terminal.wait_to_receive(expected), expected) << terminal.log();
        EXPECT_EQ(xclip_get(), "the user's clipboard");
        EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
        EXPECT_EQ(errs.text(), c.enter && !c.read_in_time
                                   ? "[inject] Enter を送信せず（貼り付け先がテキストを読み取っていない）: not read "
                                     "within 5 s of the paste keys\n"
                                   : "");
    }
}

// A window of the test display that never reads a selection (xmessage has nothing to paste into).
class NeverReadingWindow {
public:
    NeverReadingWindow() {
        title_ = "zirv-never-reads-" + std::to_string(::getpid());
        std::vector<std::string> args = {"xmessage", "-title", title_, "-geometry", "300x100+0+0", "never reads"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~NeverReadingWindow() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Gives it the keyboard focus; false when that did not happen in time.
    bool focus() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end) {
            const std::string w = test::visible_window_titled(title_);
            if (!w.empty() && test::focus_window(w)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    std::string title_;
    pid_t pid_ = -1;
};

// Waiting for a window that never reads holds up neither the next dictation nor the user's texts:
// the next paste takes the saved texts over, so what comes back is the user's own.
TEST(BusyTerminal, AWindowThatNeverReadsDoesNotHoldUpTheNextDictation) {
    ASSERT_TRUE(xclip_put("the user's clipboard"));
    ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
    TerminalWindow terminal(kTerminals[0].command);
    ASSERT_EQ(terminal.make_ready(), "");
    NeverReadingWindow never;
    ASSERT_TRUE(never.focus());

    test::ConsoleCapture errs(STDERR_FILENO);
    // Its keys are sent once it returns: only then may the focus move on.
    const Status first = paste_text("読まれない音声入力", true, /*auto_enter=*/true);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(terminal.make_ready(), "");
    const std::string text = "次の音声入力";
    const Status second = paste_text(text, true, false);
    ASSERT_TRUE(second.ok()) << second.error();
    // The second paste's keys went out while the first one still waited for its window.
    EXPECT_FALSE(wait_pastes_finished(0));
    EXPECT_EQ(terminal.wait_to_receive(text), text) << terminal.log();
    EXPECT_TRUE(wait_pastes_finished(15000));
    EXPECT_EQ(xclip_get(), "the user's clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
    // The first window never read its text: it got no Return.
    EXPECT_EQ(errs.text(),
              "[inject] Enter を送信せず（貼り付け先がテキストを読み取っていない）: not read within 5 s of the paste keys\n");
}

// A copy made while the paste waits for its window belongs to the user and stays; another program
// that takes the selection over with the same text (a clipboard manager) is no new copy.
TEST(BusyTerminal, ACopyMadeDuringTheWaitIsKept) {
    const std::string text = "待つ間のコピー";
    struct Case {
        const char* what;
        std::string copied;
        std::string clipboard_after;
    };
    const Case cases[] = {{"another text", "copied meanwhile", "copied meanwhile"},
                          {"the same text", text, "the user's clipboard"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(xclip_put("the user's clipboard"));
        ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
        TerminalWindow terminal(kTerminals[0].command);
        ASSERT_EQ(terminal.make_ready(), "");

        // The terminal is stopped until the copy is made: it reads its paste only afterwards.
        ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
        const Status pasted = paste_text(text, /*restore_clipboard=*/true, /*auto_enter=*/false);
        const bool copied = xclip_put(c.copied);
        ::kill(terminal.pid(), SIGCONT);
        ASSERT_TRUE(pasted.ok()) << pasted.error();
        ASSERT_TRUE(copied);
        EXPECT_TRUE(wait_pastes_finished(15000));
        EXPECT_EQ(terminal.wait_to_receive(text), text) << terminal.log();
        EXPECT_EQ(xclip_get(), c.clipboard_after);
        EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
    }
}

INSTANTIATE_TEST_SUITE_P(DebianTerminals, TerminalPaste, ::testing::ValuesIn(kTerminals),
                         [](const ::testing::TestParamInfo<Terminal>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace zirv
