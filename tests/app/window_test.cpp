// Window, tray and second-instance handlers, the login-start argument, and HUD placement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/fake_app.h"
#include "app/hud.h"
#include "app/window_events.h"
#include "support/console_capture.h"

using namespace zirv;
using zirv::test::FakeApp;
using Calls = std::vector<std::string>;

TEST(WindowEvents, ACloseRequestHidesTheWindowAndIsRefusedEvenWhenHidingFails) {
    FakeApp app;
    for (const char* label : {"main", "hud"}) {
        for (bool failing : {false, true}) {
            // Adding the label again replaces the window of the previous round, so each round
            // starts with an empty call list.
            auto w = app.add_window(label);
            w->failing = failing;
            shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
            on_window_event(app, *w, close);
            EXPECT_TRUE(close.close_prevented()) << label << failing;
            // The hide request is expected exactly once, and also when it fails: a failed hide
            // must neither be retried nor let the close go through.
            EXPECT_EQ(w->calls, Calls{"hide"}) << label;
        }
    }
    auto w = app.add_window("main");
    for (auto kind : {shell::WindowEventKind::Focused, shell::WindowEventKind::Unfocused, shell::WindowEventKind::Destroyed}) {
        shell::WindowEvent e(kind);
        on_window_event(app, *w, e);
        EXPECT_FALSE(e.close_prevented());
    }
    EXPECT_TRUE(w->calls.empty());
}

TEST(WindowEvents, WithoutATrayClosingTheMainWindowEndsTheProgramWithZero) {
    struct Case {
        const char* label;
        bool tray;
        Calls calls;
        std::vector<int> exits;
    };
    // Only the main window without a tray ends the program, and it is not hidden first. The HUD is
    // hidden in both cases, because closing it must not end anything.
    for (const Case& c : {Case{"main", false, {}, {0}}, Case{"hud", false, {"hide"}, {}},
                          Case{"main", true, {"hide"}, {}}, Case{"hud", true, {"hide"}, {}}}) {
        FakeApp app;
        app.tray_host = c.tray;
        auto w = app.add_window(c.label);
        shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
        on_window_event(app, *w, close);
        EXPECT_TRUE(close.close_prevented()) << c.label << c.tray << ": the window is never destroyed";
        EXPECT_EQ(w->calls, c.calls) << c.label << c.tray;
        EXPECT_EQ(app.exit_codes, c.exits) << c.label << c.tray;
    }
    // A tray that shows up later is used as usual: the same program now hides the window.
    FakeApp app;
    app.tray_host = false;
    auto main = app.add_window("main");
    // Changed after the window exists but before the close, so the handler has to ask
    // tray_host_present() at the time of the close; an answer remembered from start-up would exit
    // here.
    app.tray_host = true;
    shell::WindowEvent close(shell::WindowEventKind::CloseRequested);
    on_window_event(app, *main, close);
    EXPECT_EQ(main->calls, Calls{"hide"});
    EXPECT_TRUE(app.exit_codes.empty());
}

TEST(WindowEvents, ShowMainWindowShowsThenFocusesAndToleratesFailures) {
    FakeApp app;
    show_main_window(app);  // no main window: nothing happens
    auto hud = app.add_window("hud");
    auto main = app.add_window("main");
    main->failing = true;
    show_main_window(app);
    // The focus request follows although show has just failed, so one failure does not cut the
    // sequence short.
    EXPECT_EQ(main->calls, (Calls{"show", "focus"}));
    EXPECT_TRUE(hud->calls.empty());
}

TEST(TrayHandlers, MenuChoices) {
    struct Case {
        const char* id;
        Calls main_calls;
        std::vector<int> exits;
    };
    // The ids are compared exactly: a different case, a trailing space or an empty id does nothing
    // at all.
    for (const Case& c : {Case{"show", {"show", "focus"}, {}}, Case{"quit", {}, {0}}, Case{"Quit", {}, {}},
                          Case{"show ", {}, {}}, Case{"", {}, {}}}) {
        FakeApp app;
        auto main = app.add_window("main");
        on_tray_menu_event(app, shell::MenuEvent{c.id});
        EXPECT_EQ(main->calls, c.main_calls) << c.id;
        EXPECT_EQ(app.exit_codes, c.exits) << c.id;
    }
}

TEST(TrayHandlers, OnlyALeftClickReleaseShowsTheMainWindow) {
    using K = shell::TrayIconEventKind;
    using B = shell::MouseButton;
    using S = shell::MouseButtonState;
    struct Case {
        shell::TrayIconEvent event;
        bool shows;
    };
    // Each refused row differs from the accepted first one in a single field, so every part of the
    // condition is tested by itself: the button state, the button, then the kind of event.
    for (const Case& c : {Case{{K::Click, B::Left, S::Up}, true}, Case{{K::Click, B::Left, S::Down}, false},
                          Case{{K::Click, B::Right, S::Up}, false}, Case{{K::Click, B::Middle, S::Up}, false},
                          Case{{K::DoubleClick, B::Left, S::Up}, false}, Case{{K::Enter, B::Left, S::Up}, false},
                          Case{{K::Move, B::Left, S::Up}, false}, Case{{K::Leave, B::Left, S::Up}, false}}) {
        FakeApp app;
        auto main = app.add_window("main");
        on_tray_icon_event(app, c.event);
        EXPECT_EQ(!main->calls.empty(), c.shows) << static_cast<int>(c.event.kind) << static_cast<int>(c.event.button);
    }
}

TEST(TrayHandlers, TheTrayIconsOptions) {
    shell::Image icon{1, 1, {1, 2, 3, 4}};
    auto t = tray_options(icon);
    EXPECT_EQ(t.id, "main-tray");
    EXPECT_EQ(t.tooltip, "ZIRV — 右Alt長押しで音声入力");
    EXPECT_EQ(t.icon.rgba, icon.rgba);
    // An assertion that stops the test, because the lines below index the menu and would read past
    // its end if it were shorter.
    ASSERT_EQ(t.menu.size(), 2u);
    EXPECT_EQ(t.menu[0].id, "show");
    EXPECT_EQ(t.menu[0].text, "ウィンドウを表示");
    EXPECT_EQ(t.menu[1].id, "quit");
    EXPECT_EQ(t.menu[1].text, "終了");
    EXPECT_TRUE(t.menu[0].enabled && t.menu[1].enabled);
    EXPECT_FALSE(t.menu_on_left_click);
    // The handlers are the program's: "quit" through them ends the loop with 0.
    FakeApp app;
    // Calls the handler stored in the options directly, which shows that they carry the program's
    // own menu handling without a tray having to exist.
    t.on_menu_event(app, shell::MenuEvent{"quit"});
    EXPECT_EQ(app.exit_codes, std::vector<int>{0});
}

TEST(SecondInstance, WritesItsLineAndShowsMainWhateverTheArguments) {
    FakeApp app;
    auto main = app.add_window("main");
    test::ConsoleCapture console(STDOUT_FILENO);
    // The login-start argument of a second launch must not keep the window hidden. No startup id
    // is passed here, and the window then receives an empty one.
    on_second_instance(app, {"/usr/bin/zirv", "--autostart"}, "/elsewhere");
    on_second_instance(app, {"/usr/bin/zirv"}, "/", "menu-launch-42_TIME1234");
    EXPECT_EQ(console.text(), "[startup] 既に起動しているため、既存のウィンドウを表示します\n"
                              "[startup] 既に起動しているため、既存のウィンドウを表示します\n");
    // The launch's startup id goes with the focus request.
    EXPECT_EQ(main->calls, (Calls{"show", "focus for launch []", "show", "focus for launch [menu-launch-42_TIME1234]"}));
}

TEST(LoginStart, OnlyTheExactArgumentCounts) {
    struct Case {
        std::vector<std::string> args;
        bool login;
    };
    // The argument may stand anywhere, even first where the program name usually is, but must
    // match as a whole and in case. An empty list counts as no login start.
    for (const Case& c : {Case{{"zirv", "--autostart"}, true}, Case{{"zirv", "x", "--autostart", "y"}, true},
                          Case{{"--autostart"}, true}, Case{{"zirv"}, false}, Case{{}, false},
                          Case{{"zirv", "--Autostart"}, false}, Case{{"zirv", "--autostart=1"}, false},
                          Case{{"zirv", "autostart"}, false}, Case{{"zirv", "--autostart "}, false},
                          Case{{"zirv", "-autostart"}, false}}) {
        // back() must not be called on an empty vector, and one row has no arguments, hence the
        // check.
        EXPECT_EQ(started_for_login(c.args), c.login) << (c.args.empty() ? "" : c.args.back());
    }
}

TEST(HudPlacement, PositionTable) {
    struct Case {
        double w, h, scale;
        int32_t x, y;
    };
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The finite rows follow x = (w - 120 * scale) / 2 and y = h - 120 * scale, limited to the
    // int32 range. At 1920x1080 and scale 1.25, 120 * 1.25 is 150, so x = 1770 / 2 = 885 and y =
    // 930. A width of 1365 gives 622.5, cut to 622, and 119 gives -0.5, cut to 0. Each axis is
    // converted separately: a NaN width spoils x but leaves y at 960.
    for (const Case& c : {Case{1920, 1080, 1.0, 900, 960}, Case{1920, 1080, 1.25, 885, 930},
                          Case{1920, 1080, 1.5, 870, 900}, Case{1365, 768, 1.0, 622, 648},
                          // Truncation toward zero, also below zero.
                          Case{100, 100, 1.0, -10, -20}, Case{119, 100, 1.0, 0, -20},
                          Case{0, 0, 0.0, 0, 0},
                          // Not a number gives 0; beyond the range gives the nearest limit.
                          Case{nan, 1080, 1.0, 0, 960}, Case{1920, 1080, nan, 0, 0},
                          Case{1e12, 1e12, 1.0, INT32_MAX, INT32_MAX}, Case{1920, 1080, 1e12, INT32_MIN, INT32_MIN},
                          Case{inf, -inf, 1.0, INT32_MAX, INT32_MIN}}) {
        auto p = hud_position(c.w, c.h, c.scale);
        EXPECT_EQ(p.x, c.x) << c.w << "x" << c.h << "@" << c.scale;
        EXPECT_EQ(p.y, c.y) << c.w << "x" << c.h << "@" << c.scale;
    }
}

TEST(HudPlacement, BottomCentreOfTheWorkAreaWhereverTheMonitorLies) {
    // The arguments are the monitor's position and size, its scale, then the position and size of
    // its work area.
    auto monitor = [](int32_t x, int32_t y, uint32_t w, uint32_t h, double scale, int32_t wx, int32_t wy,
                      uint32_t ww, uint32_t wh) {
        shell::Monitor m;
        m.position = {x, y};
        m.size = {w, h};
        m.scale_factor = scale;
        m.work_position = {wx, wy};
        m.work_size = {ww, wh};
        return m;
    };
    struct Case {
        const char* name;
        shell::Monitor m;
        int32_t x, y;
    };
    // The same placement as in the table above, measured in the work area and then moved by its
    // origin. Left of the origin: x = -1366 + (1366 - 120) / 2 = -743 and y = 200 + 768 - 120 =
    // 848. With the panel at the bottom only 1040 of the 1080 rows count, so y = 920; with it at
    // the top, 32 + 1048 - 120 gives 960.
    for (const Case& c : {
             // Two later rows are special. A work area of size 0x0 makes the whole monitor count,
             // so y = 100 + 1080 - 120 = 1060. A monitor starting at INT32_MAX must stay at that
             // limit, where adding 900 in 32 bits would overflow.
             Case{"at the origin", monitor(0, 0, 1920, 1080, 1, 0, 0, 1920, 1080), 900, 960},
             Case{"right of another", monitor(1920, 0, 1920, 1080, 1, 1920, 0, 1920, 1080), 2820, 960},
             Case{"left of the origin", monitor(-1366, 200, 1366, 768, 1, -1366, 200, 1366, 768), -743, 848},
             Case{"panel at the bottom", monitor(960, 0, 960, 1080, 1, 960, 0, 960, 1040), 1380, 920},
             Case{"panel at the top", monitor(0, 0, 1920, 1080, 1, 0, 32, 1920, 1048), 900, 960},
             Case{"scaled, beside", monitor(3840, 0, 3840, 2160, 2, 3840, 0, 3840, 2160), 5640, 1920},
             Case{"no work area reported", monitor(1920, 100, 1920, 1080, 1, 0, 0, 0, 0), 2820, 1060},
             Case{"beyond the range", monitor(INT32_MAX, 0, 1920, 1080, 1, INT32_MAX, 0, 1920, 1080), INT32_MAX, 960},
         }) {
        auto p = hud_position_on(c.m);
        EXPECT_EQ(p.x, c.x) << c.name;
        EXPECT_EQ(p.y, c.y) << c.name;
    }
}

TEST(HudPlacement, SaturatingConversionAtTheEdges) {
    // In C++ converting a double whose whole part does not fit the integer type is undefined, so
    // the limits need care. 2147483647.9 still truncates to INT32_MAX, while 2147483648.0 is the
    // first value beyond it; the two negative cases below mirror this.
    EXPECT_EQ(saturating_i32(2147483647.9), INT32_MAX);
    EXPECT_EQ(saturating_i32(2147483648.0), INT32_MAX);
    EXPECT_EQ(saturating_i32(-2147483648.9), INT32_MIN);
    EXPECT_EQ(saturating_i32(-2147483649.0), INT32_MIN);
    // Truncation goes toward zero; rounding down would give -1 here.
    EXPECT_EQ(saturating_i32(-0.9), 0);
    EXPECT_EQ(saturating_i32(-1.0), -1);
}

TEST(HudPlacement, TheHudWindowsAttributes) {
    auto c = hud_window_config();
    // The same label that the window event tests use for the HUD, so a change here must be matched
    // there.
    EXPECT_EQ(c.label, "hud");
    EXPECT_EQ(c.url, "index.html#hud");
    EXPECT_EQ(c.title, "ZIRV HUD");
    // The placement tables subtract this width, times the scale, to centre the window. With a
    // height of 30 and its top 120 above the lower edge, 90 stay free below it at scale 1.
    EXPECT_EQ(c.width, 120);
    EXPECT_EQ(c.height, 30);
    EXPECT_FALSE(c.resizable);
    EXPECT_FALSE(c.decorations);
    EXPECT_FALSE(c.shadow);
    EXPECT_TRUE(c.transparent);
    EXPECT_TRUE(c.always_on_top);
    EXPECT_TRUE(c.skip_taskbar);
    // The window is visible from the start, so it must not take the focus when it appears, or
    // typing would go to it instead of the window the user is working in.
    EXPECT_FALSE(c.focused);
    EXPECT_TRUE(c.visible);
    EXPECT_TRUE(c.focusable && c.closable && c.minimizable && c.maximizable);
}
