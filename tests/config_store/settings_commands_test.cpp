#include "config/settings_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "config/settings_file.h"
#include "launch/autostart.h"
#include "store_fixture.h"
#include "support/recording_sink.h"

namespace zirv {
namespace {
namespace fs = std::filesystem;
using test::slurp;
using test::without_payloads;

// Records events and checks, for each one, that the settings lock is free while it is sent.
class LockProbeSink : public EventSink {
public:
    explicit LockProbeSink(SharedSettings& shared) : shared_(shared) {}
    bool emit(std::string_view event, std::string payload) override {
        if (sent_locked_ > 0) return recorded.emit(event, std::move(payload));  // one finding is enough
        auto taken = std::make_shared<std::promise<void>>();
        auto done = taken->get_future();
        // From another thread: the sending thread itself may be the one holding the lock.
        std::thread([&m = shared_.mutex, taken] {
            auto guard = m.lock_or_die();
            taken->set_value();
        }).detach();
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) ++sent_locked_;
        return recorded.emit(event, std::move(payload));
    }
    int sent_locked() const { return sent_locked_; }
    test::RecordingSink recorded;

private:
    SharedSettings& shared_;
    std::atomic<int> sent_locked_{0};
};

class SettingsCommandsTest : public test::StoreFixture {
protected:
    fs::path entry() const { return root_ / "config" / "autostart" / "ZIRV.desktop"; }
    Status update(Settings next) {
        ::testing::internal::CaptureStdout();
        Status st = update_settings(shared_, sink_, std::move(next));
        last_out_ = ::testing::internal::GetCapturedStdout();
        return st;
    }
    SharedSettings shared_;
    test::RecordingSink sink_;
    std::string last_out_;
};

TEST_F(SettingsCommandsTest, GetSettingsCopiesTheCurrentRecord) {
    EXPECT_EQ(get_settings(shared_), default_settings());
    shared_.value.ai.api_key = "sk-plain";
    Settings copy = get_settings(shared_);
    EXPECT_EQ(copy.ai.api_key, "sk-plain");
    copy.replacements.push_back({"a", "b", true});
    EXPECT_TRUE(shared_.value.replacements.empty());
}

TEST_F(SettingsCommandsTest, UpdateSavesAppliesRegistersAndAnnouncesOnce) {
    Settings next = default_settings();
    next.ai.api_key = "sk-日本語";
    next.ai.presets.clear();  // applied as sent; only the next start restores the built-ins
    next.launch_at_login = true;
    next.replacements = {{"from", "to", false}};
    ASSERT_TRUE(update(next).ok());

    EXPECT_EQ(get_settings(shared_), next);
    std::string file = slurp(file_);
    EXPECT_EQ(file.find("sk-日本語"), std::string::npos);
    EXPECT_NE(file.find("\"api_key\": \"enc:v1:"), std::string::npos);
    EXPECT_NE(file.find("\"presets\": []"), std::string::npos);
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(last_out_, "[autostart] 登録しました\n");
    EXPECT_EQ(sink_.events(),
              (std::vector<test::RecordedEvent>{{"settings-changed", settings_json(next)}}));

    // Unchanged launch_at_login: the entry is left alone.
    next.hotkey = "F9";
    ASSERT_TRUE(update(next).ok());
    EXPECT_EQ(last_out_, "");
    EXPECT_TRUE(fs::exists(entry()));

    next.launch_at_login = false;
    ASSERT_TRUE(update(next).ok());
    EXPECT_EQ(last_out_, "[autostart] 解除しました\n");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(sink_.named("settings-changed").size(), 3u);
}

TEST_F(SettingsCommandsTest, FailedSaveChangesNothing) {
    Settings before = default_settings();
    before.hotkey = "F7";
    ASSERT_TRUE(update(before).ok());
    sink_.clear();
    const std::string file_before = slurp(file_);

    struct FailingKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override { return err("no keyring"); }
    };
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<FailingKeys>()));
    Settings next = default_settings();
    next.ai.api_key = "sk-new";
    next.launch_at_login = true;
    Status st = update(next);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "CryptProtectData が失敗");

    EXPECT_EQ(get_settings(shared_), before);
    EXPECT_EQ(slurp(file_), file_before);
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(last_out_, "");
    EXPECT_TRUE(sink_.events().empty());
}

// Turning login start on when the entry cannot be written (a folder in its place) fails the update
// as a failed save does: the reply is the failure's text, and the record, the file and the
// registration stay as they were, so nothing claims a login start that is not there. With the
// switch left as it is, the same failure is only logged: other settings still save.
TEST_F(SettingsCommandsTest, ALoginStartThatCannotBeMadeFailsTheUpdateAndChangesNothing) {
    Settings before = default_settings();
    before.hotkey = "F7";
    ASSERT_TRUE(update(before).ok());
    sink_.clear();
    const std::string file_before = slurp(file_);
    fs::create_directories(entry() / "inside");
    const std::string cause = entry().string() + ": " + std::strerror(EISDIR);

    Settings on = before;
    on.launch_at_login = true;
    ::testing::internal::CaptureStderr();
    Status st = update(on);
    const std::string errs = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok()) << "turning login start on answered saved";
    EXPECT_EQ(st.error(), "autostart: 変更に失敗 " + cause);
    EXPECT_NE(errs.find("[autostart] 変更に失敗: " + cause + "\n"), std::string::npos) << errs;
    EXPECT_EQ(get_settings(shared_), before);
    EXPECT_EQ(slurp(file_), file_before);
    EXPECT_TRUE(fs::is_directory(entry() / "inside"));
    EXPECT_TRUE(sink_.events().empty());

    Settings other = before;
    other.mode = "toggle";
    ::testing::internal::CaptureStderr();
    st = update(other);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(get_settings(shared_), other);

    // Stored as on while the entry went astray: a change of something else saves, the failure to
    // bring the entry back is logged.
    fs::remove_all(entry());
    ASSERT_TRUE(update(on).ok());
    fs::remove(entry());
    fs::create_directories(entry() / "inside");
    Settings on_f9 = on;
    on_f9.hotkey = "F9";
    ::testing::internal::CaptureStderr();
    st = update(on_f9);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(get_settings(shared_), on_f9);
    EXPECT_NE(logged.find("[autostart] 変更に失敗: " + cause + "\n"), std::string::npos) << logged;
}

// The key store is locked at start: the stored key survives changes of other settings byte for
// byte, a new key cannot be saved until the store is back, and the next start reads the old one.
TEST_F(SettingsCommandsTest, KeyTheKeyStoreCouldNotReadSurvivesOtherChanges) {
    Settings start = default_settings();
    start.ai.enabled = true;
    start.ai.api_key = "sk-保存済み";
    ASSERT_TRUE(save_settings(start).ok());
    const std::string before = slurp(file_);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(before, m, std::regex("\"api_key\": \"(enc:v1:[0-9a-f]+)\"")));
    const std::string stored = m[1];

    struct LockedKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override { return err("the keyring \"Login\" is locked"); }
    };
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<LockedKeys>()));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    shared_.value = load_settings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, "[secret] キーリングを使えないため読めませんでした（保存済みの値はそのまま残します）: "
                   "the keyring \"Login\" is locked\n");
    EXPECT_EQ(shared_.value.ai.api_key, "");

    Settings next = get_settings(shared_);
    next.theme = "dark";
    ASSERT_TRUE(update(next).ok());
    next.hotkey = "F9";
    ASSERT_TRUE(update(next).ok());
    const std::string after = slurp(file_);
    EXPECT_NE(after.find("\"api_key\": \"" + stored + "\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"theme\": \"dark\""), std::string::npos);

    Settings with_new_key = next;
    with_new_key.ai.api_key = "sk-new";
    Status st = update(with_new_key);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "CryptProtectData が失敗");
    EXPECT_EQ(slurp(file_), after);

    set_secret_protector(std::make_shared<KeyedProtector>(keys_));
    ::testing::internal::CaptureStdout();
    Settings again = load_settings();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.ai.api_key, "sk-保存済み");
    EXPECT_EQ(again.theme, "dark");

    // What one settings file kept is never written into another one.
    set_secret_protector(std::make_shared<KeyedProtector>(std::make_shared<LockedKeys>()));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    (void)load_settings();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    ::setenv("USERPROFILE", (root_ / "other").c_str(), 1);
    ASSERT_TRUE(save_settings(default_settings()).ok());
    EXPECT_NE(slurp(root_ / "other" / ".zirv" / "settings.json").find("\"api_key\": \"\""), std::string::npos);
}

// A record that comes without the key resets it to its default, the empty text: also a key the
// locked key store could not read, and without asking the key store. A record that sends the
// empty text it was given keeps that key.
TEST_F(SettingsCommandsTest, RecordWithoutTheKeyClearsAKeyTheKeyStoreCouldNotRead) {
    Settings start = default_settings();
    start.ai.api_key = "sk-保存済み";
    ASSERT_TRUE(save_settings(start).ok());

    struct LockedKeys : SecretKeyProvider {
        Result<std::optional<SecretKey>> fetch(bool) override {
            ++fetches;
            return err("the keyring \"Login\" is locked");
        }
        int fetches = 0;
    };
    auto locked = std::make_shared<LockedKeys>();
    set_secret_protector(std::make_shared<KeyedProtector>(locked));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    shared_.value = load_settings();
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    const int fetches = locked->fetches;

    Settings next = get_settings(shared_);
    next.theme = "dark";
    ASSERT_TRUE(update(next).ok());
    EXPECT_NE(slurp(file_).find("\"api_key\": \"enc:v1:"), std::string::npos);

    ::testing::internal::CaptureStdout();
    Status st = update_settings(shared_, sink_, next, /*key_given=*/false);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_NE(slurp(file_).find("\"api_key\": \"\""), std::string::npos) << slurp(file_);
    EXPECT_EQ(locked->fetches, fetches);

    // Cleared for good: the keyring back, the next start has no key.
    set_secret_protector(std::make_shared<KeyedProtector>(keys_));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(load_settings().ai.api_key, "");
    ::testing::internal::GetCapturedStdout();
}

TEST_F(SettingsCommandsTest, FailedEventDeliveryStillSucceeds) {
    sink_.set_accept(false);
    Settings next = default_settings();
    next.mode = "toggle";
    EXPECT_TRUE(update(next).ok());
    EXPECT_EQ(get_settings(shared_).mode, "toggle");
}

TEST_F(SettingsCommandsTest, ConcurrentUpdatesLeaveFileAndMemoryEqual) {
    LockProbeSink probe(shared_);
    constexpr int kThreads = 4, kCalls = 6;
    std::vector<std::string> sent;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Settings s = default_settings();
                s.dictionary = "thread " + std::to_string(t) + " call " + std::to_string(i);
                s.ai.api_key = "sk-" + std::to_string(t * 100 + i);
                if (!update_settings(shared_, probe, s).ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, 0);

    ::testing::internal::CaptureStdout();
    Settings on_disk = load_settings();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(on_disk, get_settings(shared_));

    auto events = probe.recorded.named("settings-changed");
    ASSERT_EQ(events.size(), size_t{kThreads * kCalls});
    std::set<std::string> payloads;
    for (const auto& e : events) payloads.insert(e.payload);
    EXPECT_EQ(payloads.size(), size_t{kThreads * kCalls});  // one per call, none repeated
    EXPECT_EQ(probe.sent_locked(), 0);
}

}  // namespace
}  // namespace zirv
