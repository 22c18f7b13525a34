// Dictating into the terminal emulators of a Linux desktop: real terminals from the distribution,
// each running `cat > FILE`, must receive exactly the dictated text, and the user's clipboard and
// selection must be back afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "inject/inject.h"
#include "support/terminal_window.h"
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
// window class differs from its name.
const Terminal kTerminals[] = {
    {"xterm", {"xterm", "-u8", "-T", "{title}", "-e"}, "xterm"},
    {"xfce4-terminal", {"xfce4-terminal", "--disable-server", "-T", "{title}", "-x"}, "xfce4-terminal"},
    {"terminator", {"terminator", "-u", "-T", "{title}", "-x"}, "python3"},
    {"urxvt", {"urxvt", "-title", "{title}", "-e"}, "urxvt"},
    {"st", {"stterm", "-t", "{title}", "-e"}, "st"},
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
    EXPECT_EQ(xclip_get(), "the user's clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");

    // A second dictation, with Enter: the terminal turns it into a newline.
    const std::string second = "二回目";
    ASSERT_TRUE(paste_text(second, true, /*auto_enter=*/true).ok());
    EXPECT_EQ(terminal.wait_to_receive(text + second + "\n"), text + second + "\n") << terminal.log();
    EXPECT_EQ(xclip_get(), "the user's clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
}

// A terminal busy at the moment of the paste reads the selection only when it gets round to the
// keys: it must still get the dictation (and Return after it), and the user's clipboard and
// selection must be back once the paste returns.
TEST(BusyTerminal, ReadingThePasteLateStillGetsTheDictation) {
    struct Case {
        std::chrono::milliseconds stall;
        bool enter;
    };
    const Case cases[] = {{std::chrono::milliseconds(300), false},
                          {std::chrono::milliseconds(1000), false},
                          {std::chrono::milliseconds(2000), false},
                          {std::chrono::milliseconds(1000), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stalled " + std::to_string(c.stall.count()) + " ms, Enter " + (c.enter ? "on" : "off"));
        ASSERT_TRUE(xclip_put("the user's clipboard"));
        ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
        TerminalWindow terminal(kTerminals[0].command);
        ASSERT_EQ(terminal.make_ready(), "");

        ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
        std::thread resume([&] {
            std::this_thread::sleep_for(c.stall);
            ::kill(terminal.pid(), SIGCONT);
        });
        const std::string text = "遅れて読む端末への音声入力";
        const Status pasted = paste_text(text, /*restore_clipboard=*/true, c.enter);
        resume.join();
        ASSERT_TRUE(pasted.ok()) << pasted.error();
        EXPECT_EQ(xclip_get(), "the user's clipboard");
        EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
        const std::string expected = text + (c.enter ? "\n" : "");
        EXPECT_EQ(terminal.wait_to_receive(expected), expected) << terminal.log();
    }
}

// A window that never reads the selection holds the user's clipboard only for a bounded time.
TEST(BusyTerminal, AWindowThatNeverReadsGetsTheUsersTextBackAfterTheLimit) {
    ASSERT_TRUE(xclip_put("the user's clipboard"));
    ASSERT_TRUE(xclip_put_selection("primary", "the user's selection"));
    TerminalWindow terminal(kTerminals[0].command);
    ASSERT_EQ(terminal.make_ready(), "");

    ASSERT_EQ(::kill(terminal.pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const Status pasted = paste_text("読まれない", /*restore_clipboard=*/true, /*auto_enter=*/false);
    const auto waited = std::chrono::steady_clock::now() - start;
    // Still stopped: it has read nothing, and what it reads later is the user's own text.
    EXPECT_EQ(xclip_get(), "the user's clipboard");
    EXPECT_EQ(xclip_get_selection("primary"), "the user's selection");
    ::kill(terminal.pid(), SIGCONT);
    ASSERT_TRUE(pasted.ok()) << pasted.error();
    EXPECT_GE(waited, std::chrono::milliseconds(kPasteFetchLimitMs - kWaitBeforeChordMs));
    EXPECT_LT(waited, std::chrono::milliseconds(kPasteFetchLimitMs) + std::chrono::seconds(10));
    EXPECT_EQ(terminal.wait_to_receive("the user's selection"), "the user's selection") << terminal.log();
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
