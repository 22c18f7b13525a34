/*
 * Checks that the login-start entry, a desktop file in the autostart folder of the user's
 * configuration, follows the setting handed to sync_autostart. Tests typically plant a state in
 * the entry's place, run the sync, and then read back the file, its autostart_state, the printed
 * lines and, in one test, the recent events. Every test runs in its own temporary configuration
 * folder. The entry helpers take explicit paths, whereas sync_autostart finds its path through the
 * environment, so the fixture must set that variable before a sync runs.
 */
#include "launch/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/recent_events.h"
#include "support/special_files.h"

namespace zirv {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// sync_autostart takes no program, so tests build the expected entry from the running test
// binary's own path.
fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zirv-autostart.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        // The autostart folder itself is not created here, so a first registration has to make it.
        entry_ = dir_ / "autostart" / "ZIRV.desktop";
    }
    void TearDown() override { fs::remove_all(dir_); }

    struct Output {
        std::string out, err;
        std::string failure;  // what sync_autostart returned: its error text, or empty
    };
    // Both streams are captured around the one call and released before returning: gtest allows a
    // single active capture per stream, so a second call would abort if one were left open.
    Output sync(bool wanted) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        Status st = sync_autostart(wanted);
        Output o;
        if (!st) o.failure = st.error();
        o.err = ::testing::internal::GetCapturedStderr();
        o.out = ::testing::internal::GetCapturedStdout();
        return o;
    }

    fs::path dir_, entry_;
};

// A registration that cannot be read: a FIFO or a folder in the entry's place gives the
// read-failure line at once, never a wait, and the registration is still set (a FIFO is replaced by
// the entry; a folder cannot be, which the change's failure line says).
TEST_F(AutostartTest, ASpecialFileInTheEntrysPlaceCannotBeReadAndIsNeverWaitedOn) {
    const fs::path program = self_exe();
    for (test::Special kind : {test::Special::fifo, test::Special::folder}) {
        SCOPED_TRACE(test::special_name(kind));
        fs::remove_all(entry_);
        test::plant(entry_, kind);
        // The expected reason is the entry's path and the system's error text, ENXIO for the FIFO
        // and EISDIR for the folder; the same string must come back from the direct read and in
        // the printed lines.
        const std::string cause = entry_.string() + ": " + std::strerror(kind == test::Special::fifo ? ENXIO : EISDIR);

        auto state = test::answer_within([&] { return autostart_state(entry_, program); }, {entry_});
        ASSERT_TRUE(state) << "reading the registration waited on the " << test::special_name(kind);
        ASSERT_FALSE(state->ok());
        EXPECT_EQ(state->error(), cause);

        auto out = test::answer_within([&] { return sync(true); }, {entry_});
        ASSERT_TRUE(out) << "setting the registration waited on the " << test::special_name(kind);
        if (kind == test::Special::fifo) {
            EXPECT_EQ(out->err, "[autostart] 状態を取得できません: " + cause + "\n");
            EXPECT_EQ(out->out, "[autostart] 登録しました\n");
            EXPECT_EQ(slurp(entry_), autostart_entry_text(program));
        } else {
            // The folder fails twice for one cause: first when the state is read, then when the
            // entry is to be put in its place, so nothing is reported as registered.
            EXPECT_EQ(out->err, "[autostart] 状態を取得できません: " + cause + "\n[autostart] 変更に失敗: " + cause + "\n");
            EXPECT_EQ(out->out, "");
        }
    }
}

// An entry larger than any real one is not read: it is an entry with other content than ours, at
// once. Turning login start on rewrites it; off removes it.
TEST_F(AutostartTest, AHugeEntryIsAnotherEntryNeverReadWhole) {
    const fs::path program = self_exe();
    for (bool wanted : {true, false}) {
        SCOPED_TRACE(wanted ? "on" : "off");
        fs::remove_all(entry_);
        test::plant_huge(entry_);

        auto state = test::answer_within([&] { return autostart_state(entry_, program); });
        ASSERT_TRUE(state) << "reading a 2 GiB entry did not answer";
        ASSERT_TRUE(state->ok()) << state->error();
        EXPECT_EQ(**state, AutostartState::other);
        // Reading everything and then comparing would also answer "other"; the memory peak, held
        // below half the file's size, is what tells the two apart.
        EXPECT_LT(test::peak_resident_bytes(), test::kHugeFileSize / 2) << "the file was read whole";

        auto out = test::answer_within([&] { return sync(wanted); });
        ASSERT_TRUE(out) << "setting the registration over a 2 GiB entry did not answer";
        EXPECT_EQ(out->err, "");
        if (wanted) {
            EXPECT_EQ(out->out, "[autostart] 登録しました\n");
            EXPECT_EQ(slurp(entry_), autostart_entry_text(program));
        } else {
            EXPECT_EQ(out->out, "[autostart] 解除しました\n");
            // symlink_status looks at the name itself, so a link that points nowhere would still
            // count as left behind.
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry_)));
        }
    }
}

// An absolute XDG_CONFIG_HOME is used as it stands; an empty, relative or unset one falls back to
// .config under HOME.
TEST_F(AutostartTest, EntryPathFollowsXdgConfigHome) {
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        fs::path expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/autostart/ZIRV.desktop"},
        {"", "/home/u", "/home/u/.config/autostart/ZIRV.desktop"},
        {"relative/cfg", "/home/u", "/home/u/.config/autostart/ZIRV.desktop"},
        {nullptr, "/home/u", "/home/u/.config/autostart/ZIRV.desktop"},
    };
    for (const auto& c : cases) {
        if (c.xdg) ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", c.home, 1);
        auto p = autostart_entry_path();
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(*p, c.expected) << (c.xdg ? c.xdg : "(unset)");
    }
}

// Two layers of escaping apply. Inside the quotes a backslash goes before a double quote, dollar
// sign, backtick or backslash, and the desktop file's string level then doubles each backslash:
// a"b becomes a\"b and then a\\"b, and a single backslash ends as four. A newline needs just the
// string level and becomes \n, and a percent sign is doubled so that it is not read as a field
// code.
TEST_F(AutostartTest, ExecArgumentQuoting) {
    struct Case {
        std::string arg, value;
    } cases[] = {
        {"/usr/bin/zirv", R"("/usr/bin/zirv")"},
        {"/opt/my apps/zirv", R"("/opt/my apps/zirv")"},
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a$b`c", R"("/a\\$b\\`c")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%/x", R"("/100%%/x")"},
        {"/a\nb\tc", R"("/a\nb\tc")"},
        {"/a'b;c|d&e", R"("/a'b;c|d&e")"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_exec_quote(c.arg), c.value) << c.arg;
}

// The entry, read and launched by GLib's desktop-entry implementation, must start exactly the
// program with the one argument --autostart, whatever characters the program's path holds.
// (Not '%': GLib looks for the program before it undoes the "%%" escape, so it never finds it.)
TEST_F(AutostartTest, LaunchedEntryRunsTheProgramWithAutostart) {
    fs::path record = dir_ / "launched";
    // Holds characters that are special to the shell, to the Exec quoting or to both, so a missed
    // escape changes the path or the argument list.
    fs::path folder = dir_ / R"(odd "dir" $HOME `x` \ ;|&'*)";
    fs::create_directories(folder);
    fs::path program = folder / "zirv prog";
    // The script writes its own path, the argument count and the arguments, each ended by NUL so
    // that spaces stay unambiguous. It writes to a temporary name and renames it, since the wait
    // below takes the existence of the record as a sign that it is complete.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$#\" \"$@\" > '"
                           << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
                           << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    ASSERT_TRUE(enable_autostart(entry_, program).ok());
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry_.c_str());
    ASSERT_NE(info, nullptr) << slurp(entry_);
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error))
        << (error ? error->message : "");
    g_object_unref(info);
    // Launching returns without waiting for the program to finish, so the record is awaited for up
    // to 1000 steps of 10 ms, about 10 seconds.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slurp(record), program.string() + '\0' + "1" + '\0' + "--autostart" + '\0');
}

TEST_F(AutostartTest, OnlyTheDesktopsOwnSwitchesMayDifferFromOurEntry) {
    const std::string ours = autostart_entry_text("/opt/zirv/zirv");
    // Swaps the first occurrence of the searched text, which must be present: a failed find gives
    // npos and replace then throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string t = ours;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The desktop's two switches, Hidden and X-GNOME-Autostart-enabled, may be set, changed or
    // missing, and spaces around the equals sign, a trailing CR and a blank line are tolerated.
    // The other differences tried here, even a new order of the same keys, make the entry "other".
    struct Case {
        const char* name;
        std::string text;
        AutostartState state;
    } cases[] = {
        {"ours", ours, AutostartState::current},
        {"hidden by the desktop", ours + "Hidden=true\n", AutostartState::current},
        {"hidden, spaced and CRLF", ours + "Hidden = true\r\n", AutostartState::current},
        {"GNOME switch off", with("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"),
         AutostartState::current},
        {"GNOME switch gone", with("X-GNOME-Autostart-enabled=true\n", ""), AutostartState::current},
        {"rewritten with a blank line", ours + "\n", AutostartState::current},
        {"a localised Hidden is no switch", ours + "Hidden[de]=true\n", AutostartState::other},
        {"another key", ours + "Comment=mine\n", AutostartState::other},
        {"another program", autostart_entry_text("/old/zirv") + "Hidden=true\n", AutostartState::other},
        {"another argument", with(" --autostart", " --autostart --verbose"), AutostartState::other},
        {"keys reordered", with("Type=Application\nName=ZIRV\n", "Name=ZIRV\nType=Application\n"),
         AutostartState::other},
    };
    fs::create_directories(entry_.parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(entry_, std::ios::trunc | std::ios::binary) << c.text;
        auto state = autostart_state(entry_, "/opt/zirv/zirv");
        ASSERT_TRUE(state.ok()) << state.error();
        EXPECT_EQ(*state, c.state);
    }
}

TEST_F(AutostartTest, SwitchedOffEntryStaysAsTheDesktopLeftItUntilTheSettingGoesOff) {
    struct Case {
        const char* name;
        std::string tail;  // our last line as the desktop's start-up settings left it
    } cases[] = {
        {"Hidden", "X-GNOME-Autostart-enabled=true\nHidden=true\n"},
        {"GNOME", "X-GNOME-Autostart-enabled=false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(entry_.parent_path());
        ASSERT_TRUE(enable_autostart(entry_, self_exe()).ok());
        std::string switched = slurp(entry_);
        // This key is the last line of the entry, so erasing from it to the end and adding the
        // tail leaves the rest as generated.
        switched.erase(switched.find("X-GNOME-Autostart-enabled=true\n"));
        switched += c.tail;
        std::ofstream(entry_, std::ios::trunc) << switched;
        // The inode is compared as well as the text, because replacing the file with an identical
        // copy would leave the text the same.
        struct stat before {};
        ::lstat(entry_.c_str(), &before);

        // Start-ups with the setting on leave the entry alone, byte for byte.
        for (int i = 0; i < 2; ++i) {
            Output o = sync(true);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err, "");
        }
        struct stat after {};
        ::lstat(entry_.c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(slurp(entry_), switched);

        // The program moved (an update, say): the renewed entry keeps the desktop's switch.
        std::string moved = switched;
        const std::string exec = "Exec=" + desktop_exec_quote(self_exe().string());
        // An old path in Exec makes the entry stale while the desktop's switch stays, so one sync
        // has to renew the program and carry the switch over.
        moved.replace(moved.find(exec), exec.size(), "Exec=" + desktop_exec_quote("/old/place/zirv"));
        std::ofstream(entry_, std::ios::trunc) << moved;
        EXPECT_EQ(sync(true).out, "[autostart] 登録しました\n");
        std::string renewed = autostart_entry_text(self_exe());
        renewed.erase(renewed.find("X-GNOME-Autostart-enabled=true\n"));
        EXPECT_EQ(slurp(entry_), renewed + c.tail);
        // A switched-off entry counts as current, which is why later start-ups leave it alone.
        auto state = autostart_state(entry_, self_exe());
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(*state, AutostartState::current);

        // Turning the setting off removes the entry all the same.
        EXPECT_EQ(sync(false).out, "[autostart] 解除しました\n");
        EXPECT_FALSE(fs::exists(entry_));
    }
}

// What stands in the entry's place before the sync. A symlink to itself cannot be read but can be
// replaced or removed; a folder with something inside can be neither.
enum class Before { absent, current, other, symlink_loop, folder };

// An unreadable state is reported but does not stop the change: the symlink rows still end
// registered or removed. A failed read alone records no recent event; a failed change records one
// and is also returned to the caller.
TEST_F(AutostartTest, SyncBringsTheEntryInLine) {
    const std::string kOn = "[autostart] 登録しました\n";
    const std::string kOff = "[autostart] 解除しました\n";
    const std::string kCannotRead = "[autostart] 状態を取得できません: ";
    const std::string kFailed = "[autostart] 変更に失敗: ";
    struct Case {
        const char* name;
        Before before;
        bool wanted;
        std::optional<AutostartState> after;  // empty: the state cannot be read
        std::string out;
        std::string err_prefix;  // standard error begins with this ("" = nothing written)
        bool recent_event;
    } cases[] = {
        {"off stays off", Before::absent, false, AutostartState::absent, "", "", false},
        {"on stays on", Before::current, true, AutostartState::current, "", "", false},
        {"turn on", Before::absent, true, AutostartState::current, kOn, "", false},
        {"turn off", Before::current, false, AutostartState::absent, kOff, "", false},
        {"stale entry on", Before::other, true, AutostartState::current, kOn, "", false},
        {"stale entry off", Before::other, false, AutostartState::absent, kOff, "", false},
        {"unreadable, on", Before::symlink_loop, true, AutostartState::current, kOn, kCannotRead,
         false},
        {"unreadable, off", Before::symlink_loop, false, AutostartState::absent, kOff, kCannotRead,
         false},
        {"unchangeable", Before::folder, false, std::nullopt, "", kCannotRead, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "autostart");
        fs::create_directories(dir_ / "autostart");
        switch (c.before) {
            case Before::absent: break;
            case Before::current: ASSERT_TRUE(enable_autostart(entry_, self_exe()).ok()); break;
            case Before::other:
                std::ofstream(entry_) << autostart_entry_text("/old/place/zirv");
                break;
            case Before::symlink_loop: fs::create_symlink("ZIRV.desktop", entry_); break;
            case Before::folder: fs::create_directories(entry_ / "inside"); break;
        }
        struct stat st_before {};
        ::lstat(entry_.c_str(), &st_before);
        // The event list outlives a single row, so each row compares its size with the size just
        // before the sync.
        size_t events_before = recent_events_snapshot().size();

        Output o = sync(c.wanted);

        EXPECT_EQ(o.out, c.out);
        EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
        if (c.err_prefix.empty()) {
            EXPECT_EQ(o.err, "");
        }
        auto state = autostart_state(entry_, self_exe());
        if (c.after) {
            ASSERT_TRUE(state.ok()) << state.error();
            EXPECT_EQ(*state, *c.after);
        } else {
            EXPECT_FALSE(state.ok());
        }
        auto events = recent_events_snapshot();
        if (c.recent_event) {
            ASSERT_EQ(events.size(), events_before + 1);
            const std::string head = "autostart: 変更に失敗 ";
            ASSERT_TRUE(events.back().starts_with(head)) << events.back();
            // The reason after the head must be the same in the event and on standard error,
            // although the two lines put different text before it.
            std::string why = events.back().substr(head.size());
            EXPECT_FALSE(why.empty());
            EXPECT_NE(o.err.find(kFailed + why + "\n"), std::string::npos) << o.err;
            EXPECT_EQ(o.failure, events.back()) << "the caller is given the recorded text";
        } else {
            EXPECT_EQ(events.size(), events_before);
            EXPECT_EQ(o.failure, "");
        }
        if (c.before == Before::current && c.wanted) {
            struct stat st_after {};
            ::lstat(entry_.c_str(), &st_after);
            EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "an entry that matched was rewritten";
        }
    }
}

// After an upgrade the running program's own file may be gone or replaced: the entry still names
// a program that exists, and in an install layout always the current version's.
TEST_F(AutostartTest, LoginStartProgramSurvivesUpgrades) {
    const fs::path root = dir_ / "share" / "zirv";
    const fs::path build = dir_ / "build";
    fs::create_directories(root / "versions" / "0.3.0");
    std::ofstream(root / "versions" / "0.3.0" / "zirv") << "new";
    fs::create_directory_symlink("versions/0.3.0", root / "current");
    fs::create_directories(build);
    std::ofstream(build / "zirv") << "rebuilt";
    const fs::path old_root = dir_ / "old";
    fs::create_directories(old_root / "versions");
    fs::create_directory_symlink("versions/0.1.2", old_root / "current");  // points at nothing

    // Linux adds " (deleted)" to what /proc/self/exe reads once the file is unlinked. That suffix
    // has to be dropped, and a path under versions is turned into the one through current:
    // versions/0.1.2/zirv (deleted) gives current/zirv. Outside a layout the plain path is used.
    // In either case the program must exist, or the answer is an error.
    struct Case {
        const char* name;
        fs::path exe;            // what /proc/self/exe reads
        std::optional<fs::path> program;  // empty: no program to name
    } cases[] = {
        {"running version still there", root / "versions/0.3.0/zirv", root / "current/zirv"},
        {"running version removed by an upgrade", root / "versions/0.1.2/zirv (deleted)", root / "current/zirv"},
        {"running version set aside by a reinstall", root / "versions/.old-77/zirv (deleted)", root / "current/zirv"},
        {"outside a layout", build / "zirv", build / "zirv"},
        {"outside a layout, replaced", build / "zirv (deleted)", build / "zirv"},
        {"outside a layout, gone", dir_ / "gone" / "zirv (deleted)", std::nullopt},
        {"layout whose current names nothing", old_root / "versions/0.1.2/zirv (deleted)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = login_start_program(c.exe);
        if (c.program) {
            ASSERT_TRUE(p.ok()) << p.error();
            // The path is compared unresolved: it must keep the current link and not name 0.3.0,
            // so that it still holds after the next upgrade.
            EXPECT_EQ(*p, *c.program);
        } else {
            ASSERT_FALSE(p.ok()) << *p;
            EXPECT_NE(p.error().find("No such file"), std::string::npos) << p.error();
        }
    }
}

TEST_F(AutostartTest, EntryRunsThisProgramWithAutostart) {
    sync(true);
    std::string text = slurp(entry_);
    EXPECT_EQ(text, autostart_entry_text(self_exe()));
    // The newlines on both sides tie the match to one whole line.
    EXPECT_NE(text.find("\nExec=\"" + self_exe().string() + "\" --autostart\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=ZIRV\n"), std::string::npos);
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    // No temporary file is left beside the entry.
    int files = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_ / "autostart")) ++files;
    EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace zirv
