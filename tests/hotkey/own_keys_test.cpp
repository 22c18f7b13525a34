// The listener on the real X key source while the program's own paste sends keys: the paste lets
// go of every modifier (both Alt keys, both Ctrl keys, both Shift keys) and presses Ctrl+V, and
// none of that may start or end a recording, while the keys of another XTest sender (this test,
// like a remote-desktop server) still do.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/recorder_state.h"
#include "config/shared_settings.h"
#include "hotkey/hotkey.h"
#include "hotkey/key_source.h"
#include "inject/inject.h"
#include "support/paste_target_client.h"
#include "support/recording_sink.h"
#include "support/xtest_keys.h"

namespace zirv {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kVkF8 = 0x77;

// Key events as the listener got them, so a test can wait until a marker key has gone through
// and know that everything the server sent before it has been handled too.
class Seen {
public:
    void add(const KeyEvent& e) {
        std::lock_guard lock(m_);
        events_.push_back(e);
        cv_.notify_all();
    }
    bool wait_for(const KeyEvent& e, size_t count) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, 10s, [&] { return std::count(events_.begin(), events_.end(), e) >= long(count); });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<KeyEvent> events_;
};

struct Case {
    const char* hotkey;
    const char* keysym;  // the key the hotkey resolves to
    const char* mode;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.hotkey << "/" << c.mode; }

class OwnPasteKeys : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(target_.wait_for("ready"));
        ASSERT_TRUE(keys_.ok());
        settings_->value.hotkey = GetParam().hotkey;
        settings_->value.mode = GetParam().mode;
        state_ = make_hotkey_state(sink_, settings_, recorder_, {});
        auto source = open_desktop_key_source();
        ASSERT_TRUE(source.ok()) << source.error();
        source_ = std::move(*source);
        thread_ = std::thread([this] {
            (void)source_->run([this](const KeyEvent& e) {
                on_key_event(state_, e);
                seen_.add(e);
            });
        });
    }
    void TearDown() override {
        if (source_) source_->stop();
        if (thread_.joinable()) thread_.join();
    }

    // Returns once the listener has handled everything sent before this call.
    void settle() {
        ++markers_;
        ASSERT_TRUE(keys_.tap("F8"));
        ASSERT_TRUE(seen_.wait_for({KeyEventKind::release, kVkF8}, markers_));
    }

    // What the user does to start (hold: press; toggle: press and let go) and to end a recording.
    void user_starts() {
        if (hold()) {
            ASSERT_TRUE(keys_.press(GetParam().keysym));
        } else {
            ASSERT_TRUE(keys_.tap(GetParam().keysym));
        }
    }
    void user_ends() {
        if (hold()) {
            ASSERT_TRUE(keys_.release(GetParam().keysym));
        } else {
            ASSERT_TRUE(keys_.tap(GetParam().keysym));
        }
    }
    bool hold() const { return std::string_view(GetParam().mode) == "hold"; }

    std::vector<std::string> recording_changes() const {
        std::vector<std::string> out;
        for (const auto& e : sink_.named("recording-changed")) out.push_back(e.payload);
        return out;
    }

    test::PasteTarget target_;
    test::XTestKeys keys_;
    test::RecordingSink sink_;
    std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>();
    std::shared_ptr<RecorderState> recorder_ = std::make_shared<RecorderState>();
    HotkeyState state_;
    std::unique_ptr<KeySource> source_;
    std::thread thread_;
    Seen seen_;
    size_t markers_ = 0;
};

TEST_P(OwnPasteKeys, APasteNeitherStartsNorEndsARecording) {
    // With nothing recorded, a paste starts nothing.
    ASSERT_TRUE(paste_text("一回目", false, false).ok());
    ASSERT_TRUE(target_.wait_for("paste 一回目"));
    settle();
    EXPECT_TRUE(recording_changes().empty());

    user_starts();
    ASSERT_TRUE(sink_.wait_for(1, "recording-changed"));

    // The earlier dictation's paste while the user holds the key (or the recording runs).
    ASSERT_TRUE(paste_text("二回目", false, false).ok());
    ASSERT_TRUE(target_.wait_for("paste 二回目"));
    settle();
    EXPECT_TRUE(recorder_->recording.load());
    EXPECT_EQ(recording_changes(), std::vector<std::string>{"true"});

    // The chord was not taken for another shortcut: the held key was let go before V went down.
    if (hold()) {
        const std::vector<std::string> lines = target_.lines();
        const auto held_up = std::find(lines.begin(), lines.end(), std::string("release ") + GetParam().keysym);
        const auto v_down = std::find(held_up, lines.end(), "press v");
        EXPECT_NE(held_up, lines.end());
        EXPECT_NE(v_down, lines.end());
    }

    // The user's own release (or second press) still ends it.
    user_ends();
    ASSERT_TRUE(sink_.wait_for(2, "recording-changed"));
    EXPECT_EQ(recording_changes(), (std::vector<std::string>{"true", "false"}));
    EXPECT_FALSE(recorder_->recording.load());
}

INSTANTIATE_TEST_SUITE_P(Hotkeys, OwnPasteKeys,
                         ::testing::Values(Case{"AltRight", "Alt_R", "hold"}, Case{"AltRight", "Alt_R", "toggle"},
                                           Case{"ControlRight", "Control_R", "hold"},
                                           Case{"ControlRight", "Control_R", "toggle"},
                                           Case{"ShiftRight", "Shift_R", "hold"},
                                           Case{"ShiftRight", "Shift_R", "toggle"},
                                           // The paste presses left Ctrl itself for its chord.
                                           Case{"ControlLeft", "Control_L", "hold"},
                                           Case{"ControlLeft", "Control_L", "toggle"}),
                         [](const auto& info) {
                             return std::string(info.param.hotkey) + "_" + info.param.mode;
                         });

}  // namespace
}  // namespace zirv
