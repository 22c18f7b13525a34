// The real program started while the keyring cannot be used (gnome-keyring on a bus of its own,
// stopped, locked, gone, or without a login keyring): start-up goes on, a key kept in the file
// stays there through other changes, a second launch hands over without asking the keyring, and a
// plain key from the file still reaches the AI service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "config/settings_file.h"
#include "e2e/program.h"
#include "secret/protector.h"
#include "secret/secret.h"
#include "store_fixture.h"
#include "support/fake_http.h"
#include "support/private_keyring.h"

namespace zirv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits on waits for things that do happen: generous, since a loaded machine may take long to
// start the program; no check here depends on how fast it is. How long the program waits on the
// keyring is bounded by the program itself and shows in the reason it gives.
constexpr auto kStartLimit = 90s;

class KeyringStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = test::PrivateKeyringBus::start(test::PrivateKeyringBus::Activation::none);
        ASSERT_TRUE(bus_);
        ASSERT_TRUE(bus_->start_keyring());
        bus_->use_in_this_process();
        set_secret_protector(std::make_shared<KeyedProtector>(make_platform_key_provider()));
        char tmpl[] = "/tmp/zirv-keyring-start.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        program_.reset();
        bus_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // settings.json with the AI on, pointed at the fake service, holding `stored_key` as stored.
    void write_settings(const std::string& stored_key) {
        Settings s = default_settings();
        s.ai.enabled = true;
        s.ai.provider = "custom";
        s.ai.base_url = server_.origin();
        s.ai.model = "test-model";
        s.ai.api_key = stored_key;
        test::write_bytes(settings_file(), settings_file_text(s));
    }
    fs::path settings_file() const { return home_ / ".zirv" / "settings.json"; }

    // Starts the program on the bus at `address` and waits until its page has loaded.
    void start_program(const std::string& address) {
        test::ProgramOptions options;
        options.home = home_;
        options.env["DBUS_SESSION_BUS_ADDRESS"] = address;
        auto p = test::Program::start(options);
        ASSERT_TRUE(p.ok()) << p.error();
        program_ = std::move(*p);
        ASSERT_TRUE(program_->wait_for_out("[config] 設定を読み込み", kStartLimit)) << output();
        ASSERT_TRUE(program_->wait_page("main", kStartLimit)) << output();
    }

    // What the program wrote, and how it ended if it did: for failure messages.
    std::string output() {
        std::string text;
        if (!program_->process().running())
            text += "exit status " + std::to_string(program_->wait_exit(0ms).value_or(-1)) + "\n";
        for (const auto& l : program_->process().out().lines()) text += "out: " + l + "\n";
        for (const auto& l : program_->process().err().lines()) text += "err: " + l + "\n";
        return text;
    }

    // Changes the theme through the page, as the settings panel does.
    void change_theme(const std::string& theme) {
        auto current = program_->invoke("get_settings");
        ASSERT_TRUE(current.ok()) << current.error();
        auto s = nlohmann::json::parse(*current);
        s["theme"] = theme;
        auto r = program_->invoke("update_settings", nlohmann::json{{"settings", s}}.dump());
        ASSERT_TRUE(r.ok()) << r.error();
    }

    std::unique_ptr<test::PrivateKeyringBus> bus_;
    fs::path home_;
    std::mutex mutex_;
    std::optional<std::string> authorization_;
    test::FakeHttpServer server_{[this](const test::FakeRequest& r) {
        std::lock_guard lock(mutex_);
        authorization_ = r.header("Authorization");
        return test::reply(200, R"({"choices":[{"message":{"content":"今日はテストです"}}]})",
                           {{"Content-Type", "application/json"}});
    }};
    std::unique_ptr<test::Program> program_;
};

const std::string kKeptLine = "[secret] キーリングを使えないため読めませんでした（保存済みの値はそのまま残します）: ";

// The states a desktop's keyring is met in at start, and the reason the program must give. The
// reason also tells how long it waited: only a keyring that does not answer costs the bound.
enum class State { stopped, locked, gone, no_login_keyring };
struct StateCase {
    State state;
    const char* name;
    const char* reason;
};
const StateCase kStates[] = {
    {State::stopped, "stopped", "the keyring did not answer within 3 seconds"},
    {State::locked, "locked", "the keyring \"Login\" is locked"},
    {State::gone, "gone", "The name org.freedesktop.secrets was not provided by any .service files"},
    {State::no_login_keyring, "no_login_keyring",
     "the Secret Service has no default keyring (no login keyring has been made yet)"},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class KeyringStateStartTest : public KeyringStartTest, public ::testing::WithParamInterface<StateCase> {};

// The program comes up, says why the key could not be read, keeps the stored key through a theme
// change, and reads it again once the keyring is back.
TEST_P(KeyringStateStartTest, StoredKeyIsKeptWhateverStateTheKeyringIsIn) {
    const StateCase& c = GetParam();
    auto stored = protect_secret("sk-鍵");
    ASSERT_TRUE(stored.ok()) << stored.error();
    write_settings(*stored);

    // A bus that starts gnome-keyring by itself, with no login keyring yet: making one would take
    // a dialog on the test display that nobody answers.
    std::unique_ptr<test::PrivateKeyringBus> fresh;
    std::string address = bus_->address();
    switch (c.state) {
        case State::stopped: bus_->pause_keyring(); break;
        case State::locked: ASSERT_TRUE(bus_->lock_login()); break;
        case State::gone: bus_->stop_keyring(); break;
        case State::no_login_keyring:
            fresh = test::PrivateKeyringBus::start(test::PrivateKeyringBus::Activation::standard);
            ASSERT_TRUE(fresh);
            // Started before the program asks it: how long a loaded machine takes to start the
            // daemon is not what this checks.
            ASSERT_EQ(fresh->run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                  "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer.Ping"}),
                      0);
            address = fresh->address();
            break;
    }
    ASSERT_NO_FATAL_FAILURE(start_program(address));
    EXPECT_TRUE(program_->wait_for_err(kKeptLine + c.reason, kStartLimit)) << output();
    EXPECT_TRUE(program_->invoke("app_version").ok());
    // The connection test says that the stored key cannot be read now, and why; it asks nothing
    // of the service. The same holds after a save that keeps the key.
    const std::string unreadable = nlohmann::json("保存済みのAPIキーを今は読めません: " + std::string(c.reason)).dump();
    auto tested = program_->invoke("ai_test");
    ASSERT_FALSE(tested.ok());
    EXPECT_EQ(tested.error(), unreadable);

    change_theme("dark");
    tested = program_->invoke("ai_test");
    ASSERT_FALSE(tested.ok());
    EXPECT_EQ(tested.error(), unreadable);
    {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(authorization_.has_value());
    }
    const std::string file = test::slurp(settings_file());
    EXPECT_NE(file.find("\"api_key\": \"" + *stored + "\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"theme\": \"dark\""), std::string::npos);
    program_.reset();

    // The keyring back, unlocked: the next start reads the key.
    ASSERT_TRUE(bus_->start_keyring());
    ASSERT_NO_FATAL_FAILURE(start_program(bus_->address()));
    auto settings = program_->invoke("get_settings");
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(nlohmann::json::parse(*settings)["ai"]["api_key"], "sk-鍵");
}

INSTANTIATE_TEST_SUITE_P(States, KeyringStateStartTest, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// A second launch only hands over to the running instance: it never waits on a keyring that does
// not answer (it does not ask it at all), and still reads the settings file as before.
TEST_F(KeyringStartTest, SecondLaunchHandsOverWithoutAskingTheKeyring) {
    auto stored = protect_secret("sk-鍵");
    ASSERT_TRUE(stored.ok()) << stored.error();
    write_settings(*stored);
    bus_->pause_keyring();
    ASSERT_NO_FATAL_FAILURE(start_program(bus_->address()));
    ASSERT_TRUE(program_->wait_for_err(kKeptLine + "the keyring did not answer within 3 seconds", kStartLimit));

    auto second = program_->launch_again({}, kStartLimit);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ((*second)->wait_exit(), 0);
    ASSERT_TRUE((*second)->err().wait_closed());
    ASSERT_TRUE((*second)->out().wait_closed());
    EXPECT_EQ((*second)->err().count("[secret]"), 0u) << "the second launch asked the keyring";
    EXPECT_EQ((*second)->out().count("[config] 設定を読み込み"), 1u);
    EXPECT_TRUE(program_->process().running());
}

TEST_F(KeyringStartTest, PlainKeyFromTheFileStillReachesTheAiService) {
    write_settings("sk-plain-key");
    bus_->pause_keyring();
    ASSERT_NO_FATAL_FAILURE(start_program(bus_->address()));

    auto reply = program_->invoke("ai_test");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, "\"今日はテストです\"");
    {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(authorization_.value_or("(none)"), "Bearer sk-plain-key");
    }

    // The keyring cannot protect it now: the next save writes it back as the file held it.
    change_theme("light");
    const std::string file = test::slurp(settings_file());
    EXPECT_NE(file.find("\"api_key\": \"sk-plain-key\""), std::string::npos) << file;
    EXPECT_NE(file.find("\"theme\": \"light\""), std::string::npos);

    // A plain key needs no keyring at start: reading it never failed for want of one.
    program_->process().stop();
    ASSERT_TRUE(program_->process().err().wait_closed());
    EXPECT_EQ(program_->process().err().count(kKeptLine), 0u);
}

}  // namespace
}  // namespace zirv
