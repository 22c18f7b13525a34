// A paste as a session of the focused window's program, on the test display: Return only into the
// paste's own window, pastes into one busy program in order and once each, reads from any X
// connection of the program, a program that reads twice, and a slow owner of the user's clipboard.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "inject/inject.h"
#include "support/console_capture.h"
#include "support/paste_target_client.h"
#include "support/x11_clipboard_tools.h"
#include "support/x11_windows.h"

namespace zirv {
namespace {

using namespace std::chrono_literals;
using test::PasteTarget;
using test::xclip_get;
using test::xclip_put;

// Whether the process is stopped (its state in /proc is "T"), waiting up to `limit` for it.
bool wait_stopped(pid_t pid, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'T') return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Stops a program until the object ends (or resume() is called).
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) { ok_ = ::kill(pid, SIGSTOP) == 0 && wait_stopped(pid); }
    ~Stopped() { resume(); }
    bool ok() const { return ok_; }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_;
    bool ok_ = false;
};

// The window of a paste target, by its process.
std::string window_of(const PasteTarget& t) {
    return test::command_output("xdotool search --pid " + std::to_string(t.pid()) + " 2>/dev/null | head -n 1");
}

// The user moves to another window while the paste's window is busy: that window gets its text
// when it reads, Return goes to neither, and standard error says why.
TEST(PasteSession, ReturnGoesOnlyIntoThePastesWindowWhileItHasTheFocus) {
    ASSERT_TRUE(xclip_put("the user's text"));
    PasteTarget busy;
    ASSERT_TRUE(busy.wait_for("ready"));
    PasteTarget other;
    ASSERT_TRUE(other.wait_for("ready"));
    const std::string busy_window = window_of(busy);
    ASSERT_FALSE(busy_window.empty());
    ASSERT_TRUE(test::focus_window(busy_window));

    test::ConsoleCapture errs(STDERR_FILENO);
    {
        Stopped stopped(busy.pid());
        ASSERT_TRUE(stopped.ok());
        ASSERT_TRUE(paste_text("送信しないで", true, true).ok());
        // The user clicks into the other window while the first one is busy.
        ASSERT_TRUE(test::focus_window(window_of(other)));
    }
    EXPECT_TRUE(busy.wait_for("paste 送信しないで"));
    ASSERT_TRUE(wait_pastes_finished(20000));
    EXPECT_TRUE(busy.with_prefix("press Return").empty());
    EXPECT_TRUE(other.with_prefix("press Return").empty());
    EXPECT_TRUE(other.with_prefix("paste").empty());
    EXPECT_NE(errs.text().find("[inject] Enter を送信せず（フォーカスが貼り付け先のウィンドウから移った）"), std::string::npos)
        << errs.text();
    EXPECT_EQ(xclip_get(), "the user's text");

    // Where the focus stays, Return follows the text as ever.
    ASSERT_TRUE(paste_text("送信する", true, true).ok());
    ASSERT_TRUE(wait_pastes_finished(20000));
    EXPECT_TRUE(other.wait_for("press Return"));
    const auto lines = other.lines();
    const auto paste = std::find(lines.begin(), lines.end(), "paste 送信する");
    ASSERT_NE(paste, lines.end());
    EXPECT_LT(paste - lines.begin(), std::find(lines.begin(), lines.end(), "press Return") - lines.begin());
}

// Two dictations into one busy program: each arrives once, in order, and the user's text comes
// back at the end.
TEST(PasteSession, TwoPastesIntoOneBusyProgramArriveInOrderOnceEach) {
    for (bool enter : {false, true}) {
        SCOPED_TRACE(enter ? "Enter on" : "Enter off");
        ASSERT_TRUE(xclip_put("the user's own text"));
        PasteTarget busy;
        ASSERT_TRUE(busy.wait_for("ready"));
        Stopped stopped(busy.pid());
        ASSERT_TRUE(stopped.ok());
        ASSERT_TRUE(paste_text("第1文", true, enter).ok());
        std::atomic<bool> second_done = false;
        std::thread second([&] {
            EXPECT_TRUE(paste_text("第2文", true, enter).ok());
            second_done = true;
        });
        // The second paste waits for the first to be read: the busy program is continued only
        // after the second has had every chance to go ahead.
        std::this_thread::sleep_for(1500ms);
        EXPECT_FALSE(second_done);
        stopped.resume();
        second.join();
        ASSERT_TRUE(wait_pastes_finished(30000));
        EXPECT_EQ(busy.with_prefix("paste"), (std::vector<std::string>{"paste 第1文", "paste 第2文"}));
        EXPECT_EQ(busy.with_prefix("press Return").size(), enter ? 2u : 0u);
        EXPECT_EQ(xclip_get(), "the user's own text");
    }
}

// alacritty and toolkits with a clipboard connection of their own read on another X connection
// than their window's: that read is the window's program's all the same.
TEST(PasteSession, AReadFromAnotherConnectionOfTheProgramCounts) {
    ASSERT_TRUE(xclip_put("the user's text"));
    PasteTarget target("", "", {"second-connection"});
    ASSERT_TRUE(target.wait_for("ready"));
    test::ConsoleCapture errs(STDERR_FILENO);
    ASSERT_TRUE(paste_text("別の接続から", true, true).ok());
    EXPECT_TRUE(target.wait_for("paste 別の接続から"));
    EXPECT_TRUE(target.wait_for("press Return", 1, 10s));
    ASSERT_TRUE(wait_pastes_finished(20000));
    EXPECT_EQ(xclip_get(), "the user's text");
    // No "not read within 5 s": the read was seen.
    EXPECT_EQ(errs.text(), "");
}

// A program that reads the text a second time after a pause (Chromium on a busy machine) gets the
// dictation both times, and Return only after the second read.
TEST(PasteSession, AProgramThatReadsAgainLaterGetsTheDictationBothTimes) {
    for (int gap : {100, 600}) {
        SCOPED_TRACE("second read " + std::to_string(gap) + " ms after the first");
        ASSERT_TRUE(xclip_put("OLD-CLIP"));
        PasteTarget target("", "", {"fetch-again=" + std::to_string(gap)});
        ASSERT_TRUE(target.wait_for("ready"));
        ASSERT_TRUE(paste_text("二度読み", true, true).ok());
        ASSERT_TRUE(target.wait_for("paste-again 二度読み", 1, 10s)) << testing::PrintToString(target.lines());
        ASSERT_TRUE(wait_pastes_finished(20000));
        ASSERT_TRUE(target.wait_for("press Return"));
        const auto lines = target.lines();
        const auto again = std::find(lines.begin(), lines.end(), "paste-again 二度読み");
        EXPECT_LT(again - lines.begin(), std::find(lines.begin(), lines.end(), "press Return") - lines.begin());
        EXPECT_EQ(xclip_get(), "OLD-CLIP");
    }
}

// An owner of the user's clipboard that answers after two seconds still gets its text back.
TEST(PasteSession, TheUsersTextIsSavedEvenWhenItsOwnerIsSlow) {
    PasteTarget target;
    ASSERT_TRUE(target.wait_for("ready"));
    test::TestClipboardOwner owner("UTF8_STRING", "遅い持ち主のテキスト", 2000ms);
    test::ConsoleCapture errs(STDERR_FILENO);
    ASSERT_TRUE(paste_text("dictation", true, false).ok());
    EXPECT_TRUE(target.wait_for("paste dictation"));
    ASSERT_TRUE(wait_pastes_finished(30000));
    EXPECT_EQ(xclip_get(), "遅い持ち主のテキスト");
    EXPECT_EQ(errs.text(), "");
}

}  // namespace
}  // namespace zirv
