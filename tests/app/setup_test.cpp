// The setup step's failures: each ends the step before anything after it is created.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/fake_app.h"
#include "app/setup.h"

using namespace zirv;
using zirv::test::FakeApp;

namespace {

// setup_app() is called with this state in place, so that the failure a test sees is the one it
// arranged.
void manage_state(FakeApp& app) {
    app.manage(std::make_shared<AppState>(
        AppState{std::make_shared<SharedSettings>(), std::make_shared<RecorderState>()}));
}

}  // namespace

TEST(SetupStepDeathTest, NoDefaultWindowIconIsFatal) {
    FakeApp app;
    manage_state(app);
    // The statement runs in a child process, so its exit with 101 does not end the test program.
    // The last argument is a regular expression matched against standard error, hence the escaped
    // parentheses.
    EXPECT_EXIT((void)setup_app(app), ::testing::ExitedWithCode(101), "default window icon \\(icons/ に設定済み\\)");
}

TEST(SetupStep, AFailedTrayOrHudEndsTheStepWithItsError) {
    {
        FakeApp app;
        manage_state(app);
        // One opaque black pixel is enough to get past the icon check that is fatal in the test
        // above.
        app.icon = shell::Image{1, 1, {0, 0, 0, 255}};
        app.tray_error = "tray refused";
        auto main = app.add_window("main");
        Status s = setup_app(app);
        EXPECT_EQ(s.ok() ? "" : s.error(), "tray refused");
        EXPECT_TRUE(app.created.empty()) << "no HUD after a failed tray";
        EXPECT_TRUE(main->calls.empty());
    }
    {
        FakeApp app;
        manage_state(app);
        app.icon = shell::Image{1, 1, {0, 0, 0, 255}};
        app.window_error = "no window for you";
        // With this argument a step that ran to its end would hide the main window, so the empty
        // call list below shows that it stopped earlier.
        app.args_list = {"zirv", "--autostart"};
        auto main = app.add_window("main");
        Status s = setup_app(app);
        EXPECT_EQ(s.ok() ? "" : s.error(), "no window for you");
        // The tray comes before the HUD, so it is already there when the window creation fails.
        ASSERT_TRUE(app.tray.has_value());
        EXPECT_EQ(app.tray->id, "main-tray");
        EXPECT_TRUE(main->calls.empty()) << "the login-start hiding comes after the HUD";
    }
}
