// The masking key on the test desktop: while a modifier hotkey is down, the listener sends one key
// that has nothing in the keyboard map. The focused window sees it between the hotkey's press and
// release; it types nothing in an X window, a terminal or a GTK text box; the listener itself
// never takes it for a key; it follows the keyboard map when that changes, and when the map has no
// such key the listener says so once and sends nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/recorder_state.h"
#include "config/shared_settings.h"
#include "hotkey/hotkey.h"
#include "hotkey/key_source.h"
#include "support/console_capture.h"
#include "support/paste_target_client.h"
#include "support/recording_sink.h"
#include "support/terminal_window.h"
#include "support/x11_windows.h"
#include "support/xtest_keys.h"

// Last: Xlib's macros (None, Status) would clash with the names above.
#include "support/x11_raw_keys.h"

extern char** environ;

namespace zirv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kNoMaskLine[] =
    "[hotkey] キーマップに空きキーがないため、ホットキー単独の押下を隠せません（アプリのメニューが開くことがあります）";

// The listener as the program runs it: the desktop key source, on a thread of its own.
class Listener {
public:
    Listener(const std::string& hotkey, const std::string& mode) {
        settings_->value.hotkey = hotkey;
        settings_->value.mode = mode;
        thread_ = std::thread([this] {
            run_hotkey_listener(
                sink_, settings_, recorder_,
                [this] {
                    auto source = open_desktop_key_source();
                    std::lock_guard lock(m_);
                    source_ = source ? source->get() : nullptr;
                    opened_ = true;
                    cv_.notify_all();
                    return source;
                },
                {});
        });
    }
    ~Listener() {
        if (listening()) source_->stop();
        thread_.join();
    }
    // Waits until the source collects the desktop's keys.
    bool listening() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 10s, [&] { return opened_; });
        return source_ != nullptr;
    }
    test::RecordingSink& sink() { return sink_; }

private:
    test::RecordingSink sink_;
    std::shared_ptr<SharedSettings> settings_ = std::make_shared<SharedSettings>();
    std::shared_ptr<RecorderState> recorder_ = std::make_shared<RecorderState>();
    std::mutex m_;
    std::condition_variable cv_;
    bool opened_ = false;
    KeySource* source_ = nullptr;
    std::thread thread_;
};

// The GTK text box (tests/support/gtk_text_target.cpp), focused.
class GtkTextWindow {
public:
    GtkTextWindow() {
        char tmpl[] = "/tmp/zirv-gtk-text-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        title_ = "zirv-gtk-text-" + dir_.filename().string();
        const std::string exe = ZIRV_BINARY_DIR "/tests/support/zirv_gtk_text_target";
        const std::string file = (dir_ / "text").string();
        std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(file.c_str()),
                                   title_.data(), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~GtkTextWindow() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string make_ready() {
        if (pid_ <= 0) return "the GTK window could not be started";
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::string window;
        while ((window = test::visible_window_titled(title_)).empty()) {
            if (std::chrono::steady_clock::now() > end) return "no visible window titled " + title_;
            std::this_thread::sleep_for(50ms);
        }
        while (!test::focus_window(window) || !fs::exists(dir_ / "text.ready")) {
            if (std::chrono::steady_clock::now() > end) return "the text box did not get the focus";
            std::this_thread::sleep_for(50ms);
        }
        return "";
    }
    std::string text() const {
        std::ifstream in(dir_ / "text");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string wait_for_text(const std::string& expected) const {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (text().size() < expected.size() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        return text();
    }

private:
    fs::path dir_;
    std::string title_;
    pid_t pid_ = -1;
};

// One hold of right Alt in the focused window, with the listener's masking key in it, then a
// typed letter: the window holds just that letter. `wait_for_text` waits until the window has
// at least as much text as it is given and returns what it has.
void hold_alt_then_type(test::RawKeyWatch& raw,
                        const std::function<std::string(const std::string&)>& wait_for_text) {
    test::XTestKeys keys;
    ASSERT_TRUE(keys.ok());
    const size_t masks = raw.symbolless_presses();
    ASSERT_TRUE(keys.press("Alt_R"));
    EXPECT_TRUE(raw.wait_symbolless(masks + 1)) << "no masking key while the hotkey was down";
    ASSERT_TRUE(keys.release("Alt_R"));
    ASSERT_TRUE(keys.tap("a"));
    EXPECT_EQ(wait_for_text("a"), "a");
}

TEST(MaskKey, TypesNothingInATerminalOrAGtkTextBox) {
    test::RawKeyWatch raw;
    ASSERT_TRUE(raw.ok());
    Listener listener("AltRight", "hold");
    ASSERT_TRUE(listener.listening());
    {
        SCOPED_TRACE("xterm");
        test::TerminalWindow xterm({"xterm", "-u8", "-T", "{title}", "-e"});
        ASSERT_EQ(xterm.make_ready(), "") << xterm.log();
        hold_alt_then_type(raw, [&](const std::string& s) { return xterm.wait_to_receive(s); });
    }
    {
        SCOPED_TRACE("GTK text box");
        GtkTextWindow gtk;
        ASSERT_EQ(gtk.make_ready(), "");
        hold_alt_then_type(raw, [&](const std::string& s) { return gtk.wait_for_text(s); });
    }
}

// Hotkeys pressed in an X window that logs its keys: which presses bring the masking key, and
// that it arrives while the hotkey is down.
struct PressCase {
    const char* hotkey;
    const char* keysym;
    const char* mode;
    bool masked;
};

void PrintTo(const PressCase& c, std::ostream* os) { *os << c.hotkey << "/" << c.mode; }

class MaskedPresses : public ::testing::TestWithParam<PressCase> {};

TEST_P(MaskedPresses, ComeBetweenTheHotkeysPressAndRelease) {
    const PressCase& c = GetParam();
    test::PasteTarget target;
    ASSERT_TRUE(target.wait_for("ready"));
    test::RawKeyWatch raw;
    ASSERT_TRUE(raw.ok());
    Listener listener(c.hotkey, c.mode);
    ASSERT_TRUE(listener.listening());
    test::XTestKeys keys;
    ASSERT_TRUE(keys.ok());

    // Two rounds: in toggle mode the two taps of one recording, in hold mode two recordings.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(keys.press(c.keysym));
        // Not an assertion: the key must go up whatever happened, or it stays held for later tests.
        if (c.masked) {
            EXPECT_TRUE(raw.wait_symbolless(size_t(round))) << "no masking key in round " << round;
        }
        ASSERT_TRUE(keys.release(c.keysym));
    }
    // A marker key: once the window has it, it has everything sent before.
    ASSERT_TRUE(keys.tap("F8"));
    ASSERT_TRUE(target.wait_for("release F8"));

    const std::string down = std::string("press ") + c.keysym, up = std::string("release ") + c.keysym;
    std::vector<std::string> expected;
    for (int round = 1; round <= 2; ++round) {
        expected.push_back(down);
        if (c.masked) expected.insert(expected.end(), {"press ?", "release ?"});
        expected.push_back(up);
    }
    expected.insert(expected.end(), {"press F8", "release F8"});
    std::vector<std::string> lines = target.lines();
    lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), down));
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(raw.symbolless_presses(), c.masked ? 2u : 0u);
    // The hotkey works as before: two recordings in hold mode, one in toggle mode.
    const size_t changes = std::string_view(c.mode) == "hold" ? 4 : 2;
    ASSERT_TRUE(listener.sink().wait_for(changes, "recording-changed"));
    EXPECT_EQ(listener.sink().named("recording-changed").size(), changes);
}

INSTANTIATE_TEST_SUITE_P(Hotkeys, MaskedPresses,
                         ::testing::Values(PressCase{"AltRight", "Alt_R", "hold", true},
                                           PressCase{"AltRight", "Alt_R", "toggle", true},
                                           PressCase{"AltLeft", "Alt_L", "toggle", true},
                                           PressCase{"ControlRight", "Control_R", "hold", true},
                                           PressCase{"ShiftLeft", "Shift_L", "hold", true},
                                           PressCase{"MetaLeft", "Super_L", "toggle", true},
                                           PressCase{"F5", "F5", "toggle", false},
                                           PressCase{"CapsLock", "Caps_Lock", "toggle", false}),
                         [](const auto& info) { return std::string(info.param.hotkey) + "_" + info.param.mode; });

// Keycodes of the test display's map that carry no symbol, lowest first.
std::vector<KeyCode> symbolless_keycodes(Display* d) {
    int min = 0, max = 0;
    XDisplayKeycodes(d, &min, &max);
    int per_key = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per_key);
    std::vector<KeyCode> out;
    for (int kc = min; syms && kc <= max; ++kc) {
        bool any = false;
        for (int i = 0; i < per_key; ++i) any = any || syms[(kc - min) * per_key + i] != NoSymbol;
        if (!any) out.push_back(static_cast<KeyCode>(kc));
    }
    if (syms) XFree(syms);
    return out;
}

void set_symbol(Display* d, const std::vector<KeyCode>& keycodes, KeySym sym) {
    for (KeyCode kc : keycodes) XChangeKeyboardMapping(d, kc, 1, &sym, 1);
    XSync(d, False);
}

TEST(MaskKey, FollowsTheKeyboardMapAndSaysOnceWhenNoKeyIsFree) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const std::vector<KeyCode> free_keys = symbolless_keycodes(d);
    ASSERT_GE(free_keys.size(), 2u) << "the test display's map has fewer than two empty keycodes";
    // The map is the whole display's: whatever happens here, it is put back.
    struct Restore {
        Display* d;
        std::vector<KeyCode> keys;
        ~Restore() {
            set_symbol(d, keys, NoSymbol);
            XCloseDisplay(d);
        }
    } restore{d, free_keys};

    test::PasteTarget target;
    ASSERT_TRUE(target.wait_for("ready"));
    test::RawKeyWatch raw;
    ASSERT_TRUE(raw.ok());
    test::ConsoleCapture error(2);
    Listener listener("AltRight", "hold");
    ASSERT_TRUE(listener.listening());
    test::XTestKeys keys;
    ASSERT_TRUE(keys.ok());
    size_t markers = 0;
    // Holds right Alt (waiting for a masking key when `masked`), lets go and sends a marker key;
    // returns once the window has had all of it and the listener has handled the release.
    const auto hold_alt = [&](bool masked) {
        const size_t masks = raw.symbolless_presses();
        ASSERT_TRUE(keys.press("Alt_R"));
        // Not an assertion: the key must go up whatever happened.
        if (masked) {
            EXPECT_TRUE(raw.wait_symbolless(masks + 1)) << "no masking key";
        }
        ASSERT_TRUE(keys.release("Alt_R"));
        ASSERT_TRUE(keys.tap("F8"));
        ASSERT_TRUE(target.wait_for("release F8", ++markers));
        ASSERT_TRUE(listener.sink().wait_for(2 * markers, "recording-changed"));
    };

    // Every empty keycode but one gets a symbol: the masking key moves to the one left.
    const std::vector<KeyCode> taken(free_keys.begin() + 1, free_keys.end());
    set_symbol(d, taken, XStringToKeysym("F35"));
    hold_alt(true);
    const auto symbolless = [&] {
        std::vector<unsigned> out;
        for (const test::RawKey& k : raw.keys())
            if (!k.has_symbol) out.push_back(k.keycode);
        return out;
    };
    EXPECT_EQ(symbolless(), (std::vector<unsigned>{free_keys[0], free_keys[0]}));

    // None left: one line on standard error, at the first press only, and no key sent.
    set_symbol(d, {free_keys[0]}, XStringToKeysym("F35"));
    hold_alt(false);
    hold_alt(false);
    EXPECT_EQ(test::count_of(error.peek(), kNoMaskLine), 1u) << error.peek();

    // Empty keycodes again: masked again.
    set_symbol(d, free_keys, NoSymbol);
    hold_alt(true);
    EXPECT_EQ(test::count_of(error.peek(), kNoMaskLine), 1u) << error.peek();

    const std::vector<std::string> logged = target.lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "press F35"), 0) << "a key with a symbol was sent";
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "press ?"), 2);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "press Alt_R"), 4);
}

}  // namespace
}  // namespace zirv
