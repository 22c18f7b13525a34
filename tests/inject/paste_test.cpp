// The paste order, waits, chords and failure paths against a scripted platform.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "inject/inject.h"
#include "support/console_capture.h"

namespace zirv {
namespace {

// The calls of a paste, one line each. A paste finishes after paste_text has returned, so another
// paste may log meanwhile.
class Log : public std::vector<std::string> {
public:
    void push_back(std::string line) {
        std::lock_guard lock(m_);
        std::vector<std::string>::push_back(std::move(line));
    }

private:
    std::mutex m_;
};

// A second selection, the one an X11 terminal pastes on Shift+Insert: logs "pread", "pset:…".
class FakeSelection : public ClipboardAccess {
public:
    explicit FakeSelection(Log& log) : log_(log) {}
    std::optional<std::string> text = "selected";
    int set_failures = 0;  // the next n set_text calls fail

    std::optional<std::string> read_text() override {
        log_.push_back("pread");
        return text;
    }
    Status set_text(std::string_view t) override {
        if (set_failures > 0) {
            --set_failures;
            log_.push_back("pset-fail");
            return err("selection busy");
        }
        log_.push_back("pset:" + std::string(t));
        text = std::string(t);
        return {};
    }

private:
    Log& log_;
};

// Records every platform call as one line, e.g. "set:hello", "sleep:30", "up:0x12", "char:v".
class FakePlatform : public InjectPlatform, public ClipboardAccess {
public:
    std::string exe = "/usr/bin/gedit";
    std::vector<std::string> window_class;
    std::optional<std::string> clip = "previous";
    bool has_terminal_selection = false;  // like X11: terminals paste another selection
    int set_failures = 0;  // the next n set_text calls fail
    std::string fail_key;  // a key call (as logged) that fails, e.g. "char:v"
    bool fail_new_input = false;
    Log log;
    std::mutex clip_mutex;
    FakeSelection primary{log};
    int live_instances = 0;

    std::string foreground_executable() override { return exe; }
    std::vector<std::string> foreground_window_class() override { return window_class; }
    ClipboardAccess* terminal_selection() override { return has_terminal_selection ? &primary : nullptr; }
    ClipboardAccess& clipboard() override { return *this; }
    void sleep_ms(unsigned ms) override { log.push_back("sleep:" + std::to_string(ms)); }

    std::optional<std::string> read_text() override {
        log.push_back("read");
        std::lock_guard lock(clip_mutex);
        return clip;
    }
    Status set_text(std::string_view t) override {
        std::lock_guard lock(clip_mutex);
        if (set_failures > 0) {
            --set_failures;
            log.push_back("set-fail");
            return err("clipboard busy");
        }
        log.push_back("set:" + std::string(t));
        clip = std::string(t);
        return {};
    }

    Result<std::unique_ptr<KeyInput>> new_key_input() override;

    std::vector<std::string> only(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& l : log)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

class FakeKeys : public KeyInput {
public:
    explicit FakeKeys(FakePlatform& p) : p_(p) {
        ++p_.live_instances;
        p_.log.push_back("new");
    }
    ~FakeKeys() override {
        --p_.live_instances;
        p_.log.push_back("release");
    }
    Status key_down(uint16_t vk) override { return call("down:" + hex(vk)); }
    Status key_up(uint16_t vk) override { return call("up:" + hex(vk)); }
    Status click(uint16_t vk) override { return call("click:" + hex(vk)); }
    Status click_char(char32_t c) override { return call("char:" + std::string(1, static_cast<char>(c))); }

private:
    static std::string hex(uint16_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02X", v);
        return b;
    }
    Status call(std::string what) {
        p_.log.push_back(what);
        if (what == p_.fail_key) return err("key failed: " + what);
        return {};
    }
    FakePlatform& p_;
};

Result<std::unique_ptr<KeyInput>> FakePlatform::new_key_input() {
    if (fail_new_input) return err("no display");
    return std::unique_ptr<KeyInput>(std::make_unique<FakeKeys>(*this));
}

const std::vector<std::string> kReleaseSet = {"up:0x12", "up:0x11", "up:0x10", "up:0x5B"};

std::vector<std::string> seq(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PasteText, FullRunInOrder) {
    FakePlatform p;
    test::ConsoleCapture errs(STDERR_FILENO);
    ASSERT_TRUE(paste_text(p, "こんにちは", /*restore_clipboard=*/true, /*auto_enter=*/true).ok());
    EXPECT_EQ(errs.text(), "");
    EXPECT_EQ(p.log, seq({{"read", "set:こんにちは", "sleep:30", "new"},
                          kReleaseSet,
                          {"down:0x11", "char:v", "up:0x11", "release", "sleep:120", "new"},
                          kReleaseSet,
                          {"click:0x0D", "release", "sleep:140", "read", "set:previous"}}));
    EXPECT_EQ(p.clip, "previous");
    EXPECT_EQ(p.live_instances, 0);
}

// A platform that sees its selections being read: logs "begin:<paste>:<text>" and
// "read-wait:<ms>" and answers each wait from `answers` in turn.
class ReadWatchingPlatform : public FakePlatform {
public:
    std::vector<PasteRead> answers;
    std::function<void()> during_wait;  // what other programs do while the paste waits
    void begin_paste(uint64_t paste, uint64_t window, std::string_view text) override {
        (void)window;
        log.push_back("begin:" + std::to_string(paste) + ":" + std::string(text));
    }
    PasteRead wait_paste_read(uint64_t paste, unsigned ms, unsigned quiet_ms) override {
        (void)paste;
        log.push_back("read-wait:" + std::to_string(ms) + "/" + std::to_string(quiet_ms));
        if (during_wait) during_wait();
        const PasteRead answer = answers.empty() ? PasteRead::Read : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
    }
};

std::string quiet_suffix() { return "/" + std::to_string(kPasteReadQuietMs); }

// Return waits until the target has read the text, after its fixed wait, and never longer than
// the limit counted from the chord; a target that has not read it gets no Return. The restore
// waits likewise, once per paste, and puts the user's text back either way.
TEST(PasteText, EnterAndRestoreWaitUntilTheTargetHasReadTheText) {
    struct Case {
        const char* what;
        bool restore;
        bool enter;
        std::vector<PasteRead> answers;
        std::vector<std::string> after_chord;
        std::string console;
    };
    const std::string enter_wait = "read-wait:" + std::to_string(kPasteFetchLimitMs - kWaitBeforeEnterMs) + quiet_suffix();
    const std::string restore_wait = "read-wait:" + std::to_string(kPasteFetchLimitMs - kWaitBeforeRestoreMs) + quiet_suffix();
    const std::string no_enter = "[inject] Enter を送信せず（貼り付け先がテキストを読み取っていない）: ";
    const Case cases[] = {
        {"read before Return", true, true, {PasteRead::Read},
         seq({{"sleep:120", enter_wait, "new"}, kReleaseSet, {"click:0x0D", "release", "sleep:140", "read", "set:previous"}}),
         ""},
        {"never read: no Return, the restore goes ahead after one wait", true, true, {PasteRead::Unread},
         {"sleep:120", enter_wait, "sleep:140", "read", "set:previous"},
         no_enter + "not read within 5 s of the paste keys\n"},
        {"restore only", true, false, {PasteRead::Read}, {"sleep:140", restore_wait, "read", "set:previous"}, ""},
        {"restore only, never read", true, false, {PasteRead::Unread}, {"sleep:140", restore_wait, "read", "set:previous"}, ""},
        {"Return only", false, true, {PasteRead::Read}, seq({{"sleep:120", enter_wait, "new"}, kReleaseSet, {"click:0x0D", "release"}}), ""},
        {"Return only, never read", false, true, {PasteRead::Unread}, {"sleep:120", enter_wait},
         no_enter + "not read within 5 s of the paste keys\n"},
        // Another program took the clipboard before the target read it: one serving the same text
        // (a clipboard manager) serves it to the target, and the fixed waits hold.
        {"taken over with the same text", true, true, {PasteRead::Lost},
         seq({{"sleep:120", enter_wait, "read", "new"}, kReleaseSet, {"click:0x0D", "release", "sleep:140", "read", "set:previous"}}),
         ""},
        // The wait alone: it is what ends the paste's session with its window's program.
        {"neither", false, false, {PasteRead::Read}, {"read-wait:" + std::to_string(kPasteFetchLimitMs) + quiet_suffix()}, ""},
    };
    for (const Case& c : cases) {
        ReadWatchingPlatform p;
        p.answers = c.answers;
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "text", c.restore, c.enter).ok()) << c.what;
        EXPECT_TRUE(wait_pastes_finished(5000));
        // The user's text is asked for only when it is to be put back.
        const std::vector<std::string> start = c.restore ? std::vector<std::string>{"begin:", "read", "set:text"}
                                                         : std::vector<std::string>{"begin:", "set:text"};
        const std::vector<std::string> before =
            seq({start, {"sleep:30", "new"}, kReleaseSet, {"down:0x11", "char:v", "up:0x11", "release"}});
        std::vector<std::string> log = p.log;
        ASSERT_FALSE(log.empty());
        ASSERT_EQ(log[0].rfind("begin:", 0), 0u) << c.what;
        EXPECT_TRUE(log[0].ends_with(":text")) << log[0];
        log[0] = "begin:";
        EXPECT_EQ(log, seq({before, c.after_chord})) << c.what;
        EXPECT_EQ(p.clip, c.restore ? "previous" : "text") << c.what;
        EXPECT_EQ(errs.text(), c.console) << c.what;
    }
}

// A copy the user makes while the paste waits for its window is theirs: the restore leaves it.
TEST(PasteText, ACopyMadeWhileThePasteWaitsIsLeftAlone) {
    struct Case {
        const char* what;
        PasteRead read;
        std::optional<std::string> copied;
        bool enter_sent;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"copied after the target read", PasteRead::Read, "copied", true, "copied"},
        {"copied before the target read", PasteRead::Lost, "copied", false, "copied"},
        {"an image copied", PasteRead::Lost, std::nullopt, false, std::nullopt},
        {"a clipboard manager took it over", PasteRead::Lost, "text", true, "previous"},
    };
    for (const Case& c : cases) {
        ReadWatchingPlatform p;
        p.answers = {c.read};
        p.during_wait = [&] {
            std::lock_guard lock(p.clip_mutex);
            p.clip = c.copied;
        };
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "text", true, true).ok()) << c.what;
        EXPECT_TRUE(wait_pastes_finished(5000));
        EXPECT_EQ(p.clip, c.after) << c.what;
        EXPECT_EQ(p.only("click:0x0D").size(), c.enter_sent ? 1u : 0u) << c.what;
        EXPECT_EQ(errs.text().empty(), c.enter_sent) << c.what;
    }
}

// A paste that starts while an earlier one still waits for its window takes the user's saved
// texts over: what comes back in the end is the user's, never the earlier dictation, and the
// earlier paste sends no Return after the later paste's keys.
TEST(PasteText, ALaterPasteTakesOverTheUsersSavedTexts) {
    struct Case {
        const char* what;
        bool second_terminal;
        bool second_restore;
        std::optional<std::string> clip_after;
        std::optional<std::string> primary_after;
    };
    const Case cases[] = {
        {"terminal, then a text field", false, true, "previous", "selected"},
        {"terminal, then a terminal", true, true, "previous", "selected"},
        {"the later one keeps its text", false, false, "second", "first"},
    };
    for (const Case& c : cases) {
        // The first paste finishes only once the second has started, as a window busy for long.
        struct Held : ReadWatchingPlatform {
            std::vector<std::function<void()>> held;
            void finish_paste(std::function<void()> rest) override { held.push_back(std::move(rest)); }
        } p;
        p.exe = "/usr/bin/xterm";
        p.has_terminal_selection = true;
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "first", true, true).ok()) << c.what;
        ASSERT_EQ(p.held.size(), 1u);
        p.exe = c.second_terminal ? "/usr/bin/xterm" : "/usr/bin/gedit";
        p.answers = {PasteRead::Superseded, PasteRead::Read};
        ASSERT_TRUE(paste_text(p, "second", c.second_restore, false).ok()) << c.what;
        for (auto& rest : p.held) rest();
        EXPECT_EQ(p.clip, c.clip_after) << c.what;
        EXPECT_EQ(p.primary.text, c.primary_after) << c.what;
        EXPECT_TRUE(p.only("click:0x0D").empty()) << c.what;
        EXPECT_EQ(errs.text(),
                  "[inject] Enter を送信せず（貼り付け先がテキストを読み取っていない）: given up for a later paste into the "
                  "same program\n")
            << c.what;
    }
}

// A platform with windows: `focus` has the keyboard focus; what the paste asks of the windows is
// logged ("free-wait:<window>", "begin:<paste>:<window>").
class WindowPlatform : public ReadWatchingPlatform {
public:
    std::atomic<uint64_t> focus = 7;
    bool gives_up_unread = false;
    std::function<void()> during_free_wait;
    uint64_t focused_window() override { return focus; }
    bool wait_window_free(uint64_t window, unsigned ms) override {
        log.push_back("free-wait:" + std::to_string(window) + "/" + std::to_string(ms));
        if (during_free_wait) during_free_wait();
        return gives_up_unread;
    }
    void begin_paste(uint64_t paste, uint64_t window, std::string_view text) override {
        (void)paste;
        log.push_back("begin:" + std::to_string(window) + ":" + std::string(text));
    }
};

// Return goes into the window that got the paste keys, and only while it still has the focus:
// a user who moved on to a terminal or a chat box meanwhile gets no stray Return there.
TEST(PasteText, ReturnGoesOnlyIntoThePastesWindowWhileItHasTheFocus) {
    struct Case {
        const char* what;
        uint64_t focus_at_paste;
        uint64_t focus_at_return;
        bool sent;
    };
    const Case cases[] = {
        {"the focus stays", 7, 7, true},
        {"the user moved to another window", 7, 9, false},
        {"no window was known at the paste", 0, 9, true},
    };
    for (const Case& c : cases) {
        WindowPlatform p;
        p.focus = c.focus_at_paste;
        p.during_wait = [&] { p.focus = c.focus_at_return; };
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "text", true, true).ok()) << c.what;
        EXPECT_TRUE(wait_pastes_finished(5000));
        EXPECT_EQ(p.only("click:0x0D").size(), c.sent ? 1u : 0u) << c.what;
        EXPECT_EQ(errs.text(), c.sent ? "" : "[inject] Enter を送信せず（フォーカスが貼り付け先のウィンドウから移った）: "
                                             "another window has the focus\n")
            << c.what;
        EXPECT_EQ(p.clip, "previous") << c.what;  // the restore goes ahead either way
    }
}

// Before its text goes up, a paste waits for the window's program to finish reading its earlier
// pastes; one it never read is given up, and standard error says so.
TEST(PasteText, APasteWaitsForTheWindowsProgramFirst) {
    const std::string bound = std::to_string(kPasteFetchLimitMs + kPasteSettleMs);
    {
        WindowPlatform p;
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "text", false, false).ok());
        EXPECT_EQ(std::vector<std::string>(p.log.begin(), p.log.begin() + 3),
                  (std::vector<std::string>{"free-wait:7/" + bound, "begin:7:text", "set:text"}));
        EXPECT_EQ(errs.text(), "");
    }
    {
        WindowPlatform p;
        p.gives_up_unread = true;
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "text", false, false).ok());
        EXPECT_EQ(errs.text(), "[inject] 前の貼り付けを取りやめ（貼り付け先が読み取らないまま次の貼り付けが始まった）\n");
    }
    {
        // The user moved on while the paste waited: the program of the window that has the focus
        // now is the one that matters.
        WindowPlatform p;
        p.during_free_wait = [&] { p.focus = 9; };
        ASSERT_TRUE(paste_text(p, "text", false, false).ok());
        EXPECT_EQ(std::vector<std::string>(p.log.begin(), p.log.begin() + 3),
                  (std::vector<std::string>{"free-wait:7/" + bound, "free-wait:9/" + bound, "begin:9:text"}));
    }
}

// The owner of the user's clipboard is asked for its text before the paste takes the clipboard,
// and waited for only when the text is to be put back; one that never answers leaves the dictation
// there, and standard error says so.
TEST(PasteText, TheUsersTextIsWaitedForWhenItIsPutBack) {
    struct Case {
        const char* what;
        const char* text;  // nullptr: no text there, or no answer
        bool answered;
        std::string after;
        std::string console;
    };
    const Case cases[] = {
        {"answered late", "the user's text", true, "the user's text", ""},
        {"nothing there", nullptr, true, "dictation", ""},
        {"no answer", nullptr, false, "dictation",
         "[inject] 元のテキストを保存できませんでした（内容は挿入テキストのまま）: the owner of CLIPBOARD did not answer "
         "within 10 s\n"},
    };
    for (const Case& c : cases) {
        struct Late : PendingText {
            Log& log;
            TextRead answer;
            Late(Log& l, TextRead a) : log(l), answer(std::move(a)) {}
            TextRead take(unsigned ms) override {
                log.push_back("take:" + std::to_string(ms));
                return answer;
            }
        };
        struct P : FakePlatform {
            TextRead answer;
            std::unique_ptr<PendingText> start_read() override {
                log.push_back("ask");
                return std::make_unique<Late>(log, answer);
            }
        } p;
        p.answer.answered = c.answered;
        if (c.text) p.answer.text = c.text;
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(p, "dictation", true, false).ok()) << c.what;
        EXPECT_TRUE(wait_pastes_finished(5000));
        EXPECT_EQ(p.clip, c.after) << c.what;
        EXPECT_EQ(errs.text(), c.console) << c.what;
        // Asked before the clipboard is taken, waited for after the paste keys.
        EXPECT_EQ(p.log[0], "ask") << c.what;
        EXPECT_EQ(p.log[1], "set:dictation") << c.what;
        EXPECT_EQ(p.only("take:"), (std::vector<std::string>{"take:" + std::to_string(kUserTextWaitMs)})) << c.what;
    }
}

TEST(PasteText, PlainPasteLeavesTheText) {
    FakePlatform p;
    ASSERT_TRUE(paste_text(p, "abc", false, false).ok());
    EXPECT_EQ(p.log, seq({{"set:abc", "sleep:30", "new"}, kReleaseSet,
                          {"down:0x11", "char:v", "up:0x11", "release"}}));
    EXPECT_EQ(p.clip, "abc");
}

TEST(PasteText, ChordFollowsTheForegroundProgram) {
    struct Case {
        const char* exe;
        std::vector<std::string> window_class;
        bool terminal;
    };
    const Case cases[] = {
        {"C:\\Program Files\\WindowsApps\\WindowsTerminal.exe", {}, true},
        {"C:\\Windows\\System32\\CMD.EXE", {}, true},
        {"/usr/bin/alacritty", {"Alacritty", "Alacritty"}, true},
        {"/opt/wezterm/wezterm-gui", {}, true},
        {"/usr/bin/xterm", {"xterm", "XTerm"}, true},
        {"/usr/bin/gnome-terminal", {}, true},
        // The windows of these belong to a server process.
        {"/usr/libexec/gnome-terminal-server", {"gnome-terminal-server", "Gnome-terminal"}, true},
        {"/usr/bin/urxvtd", {"urxvt", "URxvt"}, true},
        {"/usr/bin/xfce4-terminal", {"xfce4-terminal", "Xfce4-terminal"}, true},
        // Terminals run by an interpreter are known by their window's class.
        {"/usr/bin/python3.11", {"terminator", "Terminator"}, true},
        {"/usr/bin/python3.11", {"guake", "Guake"}, true},
        // The process cannot be read, the window still says what it is.
        {"", {"st-256color", "st-256color"}, true},
        {"/usr/bin/python3.11", {"meld", "Meld"}, false},
        {"/usr/bin/python3.11", {}, false},
        {"/usr/share/code/Code.exe", {"code", "Code"}, false},
        {"/usr/bin/gedit", {"gedit", "Gedit"}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        p.exe = c.exe;
        p.window_class = c.window_class;
        ASSERT_TRUE(paste_text(p, "x", false, false).ok());
        const std::vector<std::string> chord =
            c.terminal ? std::vector<std::string>{"down:0x10", "click:0x2D", "up:0x10"}
                       : std::vector<std::string>{"down:0x11", "char:v", "up:0x11"};
        EXPECT_EQ(std::vector<std::string>(p.log.end() - 4, p.log.end() - 1), chord)
            << c.exe << " " << (c.window_class.empty() ? "" : c.window_class[0]);
    }
}

// A terminal that pastes another selection (X11's PRIMARY) gets the text there as well, and the
// selection's earlier text back on the same terms as the clipboard's.
TEST(PasteText, TerminalSelectionIsFilledAndRestoredLikeTheClipboard) {
    {
        FakePlatform p;
        p.exe = "/usr/bin/xterm";
        p.has_terminal_selection = true;
        ASSERT_TRUE(paste_text(p, "ターミナルへ", true, true).ok());
        EXPECT_EQ(p.log, seq({{"read", "pread", "set:ターミナルへ", "pset:ターミナルへ", "sleep:30", "new"},
                              kReleaseSet,
                              {"down:0x10", "click:0x2D", "up:0x10", "release", "sleep:120", "new"},
                              kReleaseSet,
                              {"click:0x0D", "release", "sleep:140", "read", "pread", "set:previous", "pset:selected"}}));
        EXPECT_EQ(p.clip, "previous");
        EXPECT_EQ(p.primary.text, "selected");
    }
    struct Case {
        const char* what;
        bool restore;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {"restore off: the text stays", false, "selected", "text"},
        {"nothing selected before: the text stays", true, std::nullopt, "text"},
        {"restored up to the NUL", true, std::string("sel\0ected", 9), "sel"},
    };
    for (const Case& c : cases) {
        FakePlatform p;
        p.exe = "/usr/bin/xterm";
        p.has_terminal_selection = true;
        p.primary.text = c.before;
        ASSERT_TRUE(paste_text(p, "text", c.restore, false).ok()) << c.what;
        EXPECT_EQ(p.primary.text, c.after) << c.what;
        EXPECT_EQ(p.clip, c.restore ? "previous" : "text") << c.what;
    }
}

TEST(PasteText, TerminalSelectionIsLeftAloneOutsideTerminals) {
    FakePlatform p;
    p.has_terminal_selection = true;
    ASSERT_TRUE(paste_text(p, "text", true, false).ok());
    EXPECT_TRUE(p.only("p").empty());
    EXPECT_EQ(p.primary.text, "selected");
}

TEST(PasteText, TerminalSelectionFailures) {
    {
        // The chord would paste the user's old selection: nothing is sent.
        FakePlatform p;
        p.exe = "/usr/bin/xterm";
        p.has_terminal_selection = true;
        p.primary.set_failures = 1;
        Status s = paste_text(p, "text", true, true);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "clipboard set: selection busy");
        EXPECT_EQ(p.log, (std::vector<std::string>{"read", "pread", "set:text", "pset-fail"}));
    }
    {
        // A selection that cannot be put back is reported like the clipboard; the paste succeeded.
        FakePlatform p;
        p.exe = "/usr/bin/xterm";
        p.has_terminal_selection = true;
        struct FailAfterFirst : FakeSelection {
            using FakeSelection::FakeSelection;
            int calls = 0;
            Status set_text(std::string_view t) override {
                if (++calls >= 2) set_failures = 1;
                return FakeSelection::set_text(t);
            }
        };
        test::ConsoleCapture errs(STDERR_FILENO);
        struct P : FakePlatform {
            FailAfterFirst busy{log};
            ClipboardAccess* terminal_selection() override { return &busy; }
        } q;
        q.exe = "/usr/bin/xterm";
        ASSERT_TRUE(paste_text(q, "text", true, false).ok());
        EXPECT_EQ(q.clip, "previous");
        EXPECT_EQ(q.busy.text, "text");
        EXPECT_EQ(q.only("pset-fail").size(), 10u);
        EXPECT_EQ(errs.text(),
                  "[inject] クリップボードの復元に失敗しました（内容は挿入テキストのまま）: selection busy\n");
    }
}

TEST(PasteText, ClipboardSetFailureStopsEverything) {
    FakePlatform p;
    p.set_failures = 1;
    Status s = paste_text(p, "abc", true, true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "clipboard set: clipboard busy");
    EXPECT_EQ(p.log, (std::vector<std::string>{"read", "set-fail"}));
}

TEST(PasteText, ChordKeyFailureReturnsItsTextWithoutEnterOrRestore) {
    for (const char* failing : {"down:0x11", "char:v", "up:0x11"}) {
        FakePlatform p;
        p.fail_key = failing;
        Status s = paste_text(p, "abc", true, true);
        ASSERT_FALSE(s.ok()) << failing;
        EXPECT_EQ(s.error(), std::string("key failed: ") + failing);
        EXPECT_EQ(p.log.back(), "release") << failing;  // the instance lets go of its keys
        EXPECT_TRUE(p.only("sleep:120").empty());
        EXPECT_TRUE(p.only("click:").empty());
        EXPECT_EQ(p.clip, "abc");
        EXPECT_EQ(p.live_instances, 0);
    }
    FakePlatform p;
    p.fail_new_input = true;
    Status s = paste_text(p, "abc", true, false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "no display");
    EXPECT_EQ(p.clip, "abc");
}

TEST(PasteText, ModifierReleaseErrorsAreIgnored) {
    FakePlatform p;
    p.fail_key = "up:0x12";
    EXPECT_TRUE(paste_text(p, "abc", false, false).ok());
    EXPECT_EQ(p.only("char:"), (std::vector<std::string>{"char:v"}));
}

TEST(PasteText, EnterFailureIsReportedButStillSucceeds) {
    FakePlatform p;
    p.fail_key = "click:0x0D";
    test::ConsoleCapture errs(STDERR_FILENO);
    ASSERT_TRUE(paste_text(p, "abc", true, true).ok());
    EXPECT_EQ(errs.text(), "[inject] Enter の送信に失敗（テキストは挿入済み）: key failed: click:0x0D\n");
    EXPECT_EQ(p.clip, "previous");
}

TEST(PasteText, RestoreRetriesWithGrowingWaits) {
    {
        FakePlatform p;
        p.set_failures = 0;
        ASSERT_TRUE(paste_text(p, "abc", true, false).ok());
        EXPECT_EQ(p.only("sleep:"), (std::vector<std::string>{"sleep:30", "sleep:140"}));
    }
    {
        // Two failures, then success.
        FakePlatform p;
        test::ConsoleCapture errs(STDERR_FILENO);
        struct Busy : FakePlatform {
            int calls = 0;
            Status set_text(std::string_view t) override {
                if (++calls >= 2 && calls <= 3) set_failures = 1;
                return FakePlatform::set_text(t);
            }
        } busy;
        ASSERT_TRUE(paste_text(busy, "abc", true, false).ok());
        EXPECT_EQ(busy.only("sleep:"), (std::vector<std::string>{"sleep:30", "sleep:140", "sleep:60", "sleep:120"}));
        EXPECT_EQ(busy.clip, "previous");
        EXPECT_EQ(errs.text(), "");
    }
    {
        // Ten failures: every wait, the last one included, then the failure line; still success.
        struct AlwaysBusy : FakePlatform {
            int calls = 0;
            Status set_text(std::string_view t) override {
                if (++calls >= 2) set_failures = 1;
                return FakePlatform::set_text(t);
            }
        } busy;
        test::ConsoleCapture errs(STDERR_FILENO);
        ASSERT_TRUE(paste_text(busy, "abc", true, false).ok());
        std::vector<std::string> waits = {"sleep:30", "sleep:140"};
        for (int k = 1; k <= 10; ++k) waits.push_back("sleep:" + std::to_string(60 * k));
        EXPECT_EQ(busy.only("sleep:"), waits);
        EXPECT_EQ(busy.only("set-fail").size(), 10u);
        EXPECT_EQ(busy.clip, "abc");
        EXPECT_EQ(errs.text(),
                  "[inject] クリップボードの復元に失敗しました（内容は挿入テキストのまま）: clipboard busy\n");
    }
}

TEST(PasteText, WhatIsSavedAndRestored) {
    struct Case {
        std::optional<std::string> before;
        std::string text;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {std::nullopt, "abc", "abc"},                             // nothing readable: the text stays
        {std::string("ab\0cd", 5), "xyz", "ab"},                  // restored up to the NUL
        {std::string(""), "xyz", ""},                             // an empty text is a text
        {std::string("prev"), "", "prev"},                        // an empty dictation is still pasted
    };
    for (const Case& c : cases) {
        FakePlatform p;
        p.clip = c.before;
        ASSERT_TRUE(paste_text(p, c.text, true, false).ok());
        EXPECT_EQ(p.clip, c.after);
        EXPECT_EQ(p.only("set:")[0], "set:" + c.text);
        EXPECT_EQ(p.only("char:").size(), 1u);
    }
}

TEST(ExecutableStem, LastComponentWithoutLastExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Program Files\\WindowsApps\\WindowsTerminal.exe", "WindowsTerminal"},
        {"/usr/share/code/Code.exe", "Code"},
        {"/usr/bin/code", "code"},
        {"/usr/bin/python3.11", "python3"},
        {"/home/u/.local/bin/.hidden", ".hidden"},
        {"/home/u/.config.d/x.tar.gz", "x.tar"},
        {"/usr/bin/", ""},
        {"", ""},
    };
    for (const auto& [path, stem] : cases) EXPECT_EQ(executable_stem(path), stem) << path;
}

TEST(IsTerminalApp, ExactNamesAfterAsciiLowerCasing) {
    for (const char* name : {"windowsterminal", "OpenConsole", "conhost", "CMD", "powershell", "pwsh", "wt",
                             "mintty", "wsl", "Alacritty", "wezterm-gui", "PuTTY", "conemu64", "tabby"})
        EXPECT_TRUE(is_terminal_app(name)) << name;
    // The terminal emulators of Linux desktops, by program name or window class.
    for (const char* name : {"xterm", "XTerm", "uxterm", "gnome-terminal", "gnome-terminal-server", "kgx",
                             "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "tilix",
                             "Terminator", "kitty", "alacritty", "wezterm", "org.wezfurlong.wezterm", "urxvt",
                             "URxvt", "rxvt-unicode", "st", "stterm", "st-256color"})
        EXPECT_TRUE(is_terminal_app(name)) << name;
    // Not the whole name, another name, or capitals outside ASCII (U+0130 is not lower-cased).
    for (const char* name : {"", "cmd.exe", "tabby2", " cmd", "\xC4\xB0" "cmd", "ｃｍｄ", "xterm ", "python3",
                             "bash", "gnome-terminal-preferences", "sst"})
        EXPECT_FALSE(is_terminal_app(name)) << name;
}

TEST(ForegroundAppName, StemOfThePlatformPathMadeValidText) {
    FakePlatform p;
    p.exe = "/opt/app/Some\xFFTool.bin";
    EXPECT_EQ(foreground_app_name(p), "Some\xEF\xBF\xBDTool");
    p.exe = "";
    EXPECT_EQ(foreground_app_name(p), "");
}

// A platform that notices when a second paste starts while the first is still inside its waits.
class OverlapProbe : public FakePlatform {
public:
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    bool second_started_during_first = false;

    std::string foreground_executable() override {
        std::lock_guard lock(m);
        ++started;
        cv.notify_all();
        return exe;
    }
    void sleep_ms(unsigned ms) override {
        if (ms != kWaitBeforeChordMs) return;
        // Inside the first paste: give a second paste every chance to start now.
        std::unique_lock lock(m);
        if (started == 1 && cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return started > 1; }))
            second_started_during_first = true;
    }
};

TEST(PasteText, OverlappingPastesRunOneAfterTheOther) {
    OverlapProbe p;
    p.clip = "user text";
    std::thread a([&] { (void)paste_text(p, "first", true, false); });
    {
        std::unique_lock lock(p.m);
        p.cv.wait(lock, [&] { return p.started >= 1; });
    }
    std::thread b([&] { (void)paste_text(p, "second", true, false); });
    a.join();
    b.join();
    EXPECT_FALSE(p.second_started_during_first);
    EXPECT_EQ(p.clip, "user text");
}

}  // namespace
}  // namespace zirv
