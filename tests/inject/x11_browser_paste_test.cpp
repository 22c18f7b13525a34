// Dictating into Chromium (the engine of most editors and chat programs): it reads the clipboard
// twice per Ctrl+V, late when it is busy, and inserts what the second read returns.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "inject/inject.h"
#include "support/browser_window.h"
#include "support/x11_clipboard_tools.h"

namespace zirv {
namespace {

using test::BrowserWindow;
using test::xclip_get;
using test::xclip_get_selection;
using test::xclip_put;
using test::xclip_put_selection;

// The browser is stopped before the paste keys and continued `stall` later: the textarea holds
// the dictation (and Return after it) every time, and the user's texts are back afterwards.
TEST(BrowserPaste, TheTextareaGetsTheDictationHoweverLateTheBrowserReads) {
    BrowserWindow browser;
    ASSERT_EQ(browser.make_ready(), "");
    EXPECT_FALSE(foreground_is_terminal(desktop_inject_platform()));

    struct Case {
        std::chrono::milliseconds stall;
        bool enter;
    };
    std::vector<Case> cases;
    for (int stall : {0, 300, 1000, 2000})
        for (bool enter : {false, true}) cases.push_back({std::chrono::milliseconds(stall), enter});

    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("stalled " + std::to_string(c.stall.count()) + " ms, Enter " + (c.enter ? "on" : "off"));
        ++round;
        const std::string user_clip = "USER-CLIP-" + std::to_string(round);
        const std::string user_prim = "USER-PRIM-" + std::to_string(round);
        ASSERT_TRUE(xclip_put(user_clip));
        ASSERT_TRUE(xclip_put_selection("primary", user_prim));
        const std::string before = browser.value();

        if (c.stall.count() > 0) {
            ASSERT_EQ(::kill(browser.browser_pid(), SIGSTOP), 0);
        }
        std::thread resume([&] {
            std::this_thread::sleep_for(c.stall);
            ::kill(browser.browser_pid(), SIGCONT);
        });
        const std::string text = "ブラウザへの音声入力 " + std::to_string(round);
        const Status pasted = paste_text(text, /*restore_clipboard=*/true, c.enter);
        resume.join();
        ASSERT_TRUE(pasted.ok()) << pasted.error();
        EXPECT_TRUE(wait_pastes_finished(15000));

        const std::string expected = before + text + (c.enter ? "\n" : "");
        EXPECT_EQ(browser.wait_for_value(expected), expected);
        EXPECT_EQ(xclip_get(), user_clip);
        EXPECT_EQ(xclip_get_selection("primary"), user_prim);
    }
}

}  // namespace
}  // namespace zirv
