// The XInput2 key source on the test display, with keys pressed through XTest.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "hotkey/key_source.h"
#include "support/paste_target_client.h"
#include "support/xtest_keys.h"

namespace zirv {
namespace {

// Filled on the listener thread and read by the test thread, so each access holds m_.
class Collected {
public:
    void add(const KeyEvent& e) {
        std::lock_guard lock(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    // Returns false if fewer than n events came within 5 seconds. It checks only the count; the
    // order is compared afterwards.
    bool wait_for(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    }
    std::vector<KeyEvent> events() {
        std::lock_guard lock(m_);
        return events_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<KeyEvent> events_;
};

TEST(X11KeySource, SeesKeysAsVirtualKeysWhileTheFocusedWindowGetsThemToo) {
    test::PasteTarget target;
    ASSERT_TRUE(target.wait_for("ready"));

    Result<std::unique_ptr<KeySource>> source = open_desktop_key_source();
    ASSERT_TRUE(source.ok()) << source.error();
    Collected got;
    // Starts as an error, so a run() that never gave a result fails the check below.
    Status result = err("did not return");
    // run() blocks until stop(), hence a thread of its own.
    std::thread t([&] { result = (*source)->run([&](const KeyEvent& e) { got.add(e); }); });

    test::XTestKeys keys;
    ASSERT_TRUE(keys.ok());
    for (const char* k : {"Alt_R", "Escape", "F5", "Super_L"}) ASSERT_TRUE(keys.tap(k)) << k;

    // Four taps make a press and a release each: 4 * 2 = 8 events. Stopping earlier could lose the
    // last ones.
    ASSERT_TRUE(got.wait_for(8));
    (*source)->stop();
    // The thread writes result, so it may be read only after the join.
    t.join();
    EXPECT_TRUE(result.ok()) << result.error();

    using K = KeyEventKind;
    // Pairs in the order of the taps: Alt_R is 0xA5, Escape 0x1B, F5 0x74, Super_L 0x5B.
    const std::vector<KeyEvent> expected = {{K::press, 0xA5}, {K::release, 0xA5}, {K::press, 0x1B},
                                            {K::release, 0x1B}, {K::press, 0x74}, {K::release, 0x74},
                                            {K::press, 0x5B},  {K::release, 0x5B}};
    EXPECT_EQ(got.events(), expected);
    for (const char* k : {"Alt_R", "Escape", "F5", "Super_L"}) {
        EXPECT_TRUE(target.wait_for(std::string("press ") + k)) << k;
        EXPECT_TRUE(target.wait_for(std::string("release ") + k)) << k;
    }
}

TEST(X11KeySource, NoDisplayIsAnError) {
    // Copied, because setenv may invalidate the pointer getenv returned.
    const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DISPLAY", ":9999", 1);
    // DISPLAY is put back before the assertions: a failed ASSERT returns at once and would leave
    // later tests on the bad display.
    Result<std::unique_ptr<KeySource>> source = open_desktop_key_source();
    ::setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error(), "cannot open the X display");
}

}  // namespace
}  // namespace zirv
