// The end of the program with a paste still waiting for its window (a program of its own: the end
// refuses every later paste of the process).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "inject/inject.h"
#include "support/console_capture.h"

namespace zirv {
namespace {

// The window never reads: the wait for it lasts until the end of the program ends it.
class NeverReadPlatform : public InjectPlatform, public ClipboardAccess, public KeyInput {
public:
    // Guards the fields below: the rest of the paste runs on a detached thread while the test
    // looks at them.
    std::mutex m;
    std::condition_variable cv;
    // Never reset, so a wait that begins after end_waits returns at once.
    bool ended = false;
    bool waiting = false;
    std::optional<std::string> clip = "the user's text";
    std::vector<std::string> log;
    unsigned handed_over_ms = 0;

    std::string foreground_executable() override { return "/usr/bin/gedit"; }
    ClipboardAccess& clipboard() override { return *this; }
    Result<std::unique_ptr<KeyInput>> new_key_input() override {
        // The paste owns and destroys its key input, while the platform lives on the test's stack,
        // so it gets a small forwarder instead of the platform itself.
        struct Keys : KeyInput {
            NeverReadPlatform& p;
            explicit Keys(NeverReadPlatform& q) : p(q) {}
            Status key_down(uint16_t vk) override { return p.key_down(vk); }
            Status key_up(uint16_t vk) override { return p.key_up(vk); }
            Status click(uint16_t vk) override { return p.click(vk); }
            Status click_char(char32_t c) override { return p.click_char(c); }
        };
        return std::unique_ptr<KeyInput>(std::make_unique<Keys>(*this));
    }
    void sleep_ms(unsigned ms) override { note("sleep:" + std::to_string(ms)); }
    Status key_down(uint16_t) override { return {}; }
    Status key_up(uint16_t) override { return {}; }
    // The one key call that is logged: a Return (0x0D) would show up as "click:13".
    Status click(uint16_t vk) override {
        note("click:" + std::to_string(vk));
        return {};
    }
    Status click_char(char32_t) override { return {}; }

    std::optional<std::string> read_text() override {
        std::lock_guard lock(m);
        return clip;
    }
    Status set_text(std::string_view t) override {
        std::lock_guard lock(m);
        clip = std::string(t);
        return {};
    }
    // Tells the test that the paste has got this far, then blocks. Waiting on cv releases m, which
    // lets end_waits in to set the flag.
    PasteRead wait_paste_read(uint64_t, unsigned, unsigned) override {
        std::unique_lock lock(m);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return ended; });
        return PasteRead::Ended;
    }
    void end_waits() override {
        std::lock_guard lock(m);
        ended = true;
        cv.notify_all();
    }
    // Logs the text held at this moment, so the line also shows whether the restore came before
    // the hand-over.
    void hand_over_clipboard(unsigned ms) override {
        std::lock_guard lock(m);
        handed_over_ms = ms;
        log.push_back("hand-over:" + clip.value_or("(none)"));
    }
    // On a thread of its own, because the wait ends only through end_pastes, which the test calls
    // after paste_text has returned. Run inline, it would block forever.
    void finish_paste(std::function<void()> rest) override { std::thread(std::move(rest)).detach(); }

    // Takes m, which is not recursive: code already holding it must push to log directly, as
    // hand_over_clipboard does.
    void note(std::string line) {
        std::lock_guard lock(m);
        log.push_back(std::move(line));
    }
};

TEST(EndPastes, APendingPasteFinishesAtOnceAndTheClipboardIsHandedOver) {
    NeverReadPlatform p;
    test::ConsoleCapture errs(STDERR_FILENO);
    ASSERT_TRUE(paste_text(p, "dictation", true, true).ok());
    {
        std::unique_lock lock(p.m);
        // Ending the pastes before the wait has begun would test another path.
        ASSERT_TRUE(p.cv.wait_for(lock, std::chrono::seconds(10), [&] { return p.waiting; }));
        // Drops the lines of the paste so far, such as its sleeps, leaving only what the end
        // causes.
        p.log.clear();
    }
    end_pastes(p, 10000);
    // A limit of 0 leaves no time to catch up: the paste must be finished by the time end_pastes
    // returns.
    EXPECT_TRUE(wait_pastes_finished(0));
    // No Return, no more waiting, the user's text back before it is handed over.
    EXPECT_EQ(p.log, (std::vector<std::string>{"hand-over:the user's text"}));
    EXPECT_GT(p.handed_over_ms, 0u);
    // The whole output is compared, so a failed restore, which prints its own line, would show
    // here too.
    EXPECT_EQ(errs.text(), "[inject] Enter を送信せず（プログラムの終了）: the program is ending\n");

    // Nothing is pasted any more.
    const Status later = paste_text(p, "too late", true, false);
    // The refusal is an error, and the clipboard keeps the user's text.
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(p.clip, "the user's text");
}

}  // namespace
}  // namespace zirv
