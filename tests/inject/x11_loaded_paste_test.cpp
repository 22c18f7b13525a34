// Dictating on a machine loaded with three spinning processes per core: the browser reads its
// paste late and its two reads far apart, and a program that reads twice does so with a long
// pause. Each dictation arrives exactly once, Return only after it, and the user's texts come back.
// These tests run alone: they load the machine on purpose.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "inject/inject.h"
#include "support/browser_window.h"
#include "support/cpu_hogs.h"
#include "support/paste_target_client.h"
#include "support/x11_clipboard_tools.h"

namespace zirv {
namespace {

using namespace std::chrono_literals;
using test::BrowserWindow;
using test::CpuHogs;
using test::PasteTarget;
using test::xclip_get;
using test::xclip_get_selection;
using test::xclip_put;
using test::xclip_put_selection;

constexpr unsigned kHogsPerCore = 3;

TEST(LoadedMachine, TheBrowserGetsEachDictationOnceHoweverLateItReads) {
    BrowserWindow browser;
    ASSERT_EQ(browser.make_ready(), "");
    CpuHogs hogs(kHogsPerCore);
    ASSERT_GT(hogs.count(), 0u);

    int round = 0;
    for (int stall : {0, 1000, 2000, 3000})
        for (bool enter : {false, true}) {
            SCOPED_TRACE("stalled " + std::to_string(stall) + " ms, Enter " + (enter ? "on" : "off"));
            ++round;
            const std::string user_clip = "OLD-CLIP-" + std::to_string(round);
            const std::string user_prim = "OLD-PRIM-" + std::to_string(round);
            ASSERT_TRUE(xclip_put(user_clip));
            ASSERT_TRUE(xclip_put_selection("primary", user_prim));
            const std::string before = browser.value();

            if (stall > 0) {
                ASSERT_EQ(::kill(browser.browser_pid(), SIGSTOP), 0);
            }
            // The stall is the browser's, counted from the paste keys.
            std::thread resume([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(stall));
                ::kill(browser.browser_pid(), SIGCONT);
            });
            const std::string text = "負荷の下の音声入力 " + std::to_string(round);
            const Status pasted = paste_text(text, /*restore_clipboard=*/true, enter);
            resume.join();
            ASSERT_TRUE(pasted.ok()) << pasted.error();
            EXPECT_TRUE(wait_pastes_finished(60000));

            const std::string expected = before + text + (enter ? "\n" : "");
            EXPECT_EQ(browser.wait_for_value(expected, 60s), expected);
            EXPECT_EQ(xclip_get(), user_clip);
            EXPECT_EQ(xclip_get_selection("primary"), user_prim);
        }
}

TEST(LoadedMachine, AProgramThatReadsAgainAfterAPauseGetsTheDictationBothTimes) {
    CpuHogs hogs(kHogsPerCore);
    for (bool enter : {false, true}) {
        SCOPED_TRACE(enter ? "Enter on" : "Enter off");
        ASSERT_TRUE(xclip_put("OLD-CLIP"));
        PasteTarget target("", "", {"fetch-again=600"});
        ASSERT_TRUE(target.wait_for("ready", 1, 60s));
        ASSERT_TRUE(paste_text("二度読み", true, enter).ok());
        ASSERT_TRUE(target.wait_for("paste-again 二度読み", 1, 60s)) << testing::PrintToString(target.lines());
        EXPECT_EQ(target.with_prefix("paste"), (std::vector<std::string>{"paste 二度読み", "paste-again 二度読み"}));
        ASSERT_TRUE(wait_pastes_finished(60000));
        if (enter) {
            ASSERT_TRUE(target.wait_for("press Return", 1, 60s));
            const auto lines = target.lines();
            const auto again = std::find(lines.begin(), lines.end(), "paste-again 二度読み");
            EXPECT_LT(again - lines.begin(), std::find(lines.begin(), lines.end(), "press Return") - lines.begin());
        }
        EXPECT_EQ(xclip_get(), "OLD-CLIP");
    }
}

}  // namespace
}  // namespace zirv
