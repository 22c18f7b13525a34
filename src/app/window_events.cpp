#include "app/window_events.h"

#include "util/console.h"

namespace zirv {

bool started_for_login(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == kAutostartArg) return true;
    return false;
}

shell::TrayOptions tray_options(shell::Image icon) {
    shell::TrayOptions t;
    t.id = std::string(kTrayId);
    t.icon = std::move(icon);
    t.tooltip = std::string(kTrayTooltip);
    t.menu = {{std::string(kTrayShow), "ウィンドウを表示", true}, {std::string(kTrayQuit), "終了", true}};
    t.menu_on_left_click = false;
    t.on_menu_event = on_tray_menu_event;
    t.on_icon_event = on_tray_icon_event;
    return t;
}

void show_main_window(shell::AppHandle& app) {
    auto window = app.get_window(kMainWindow);
    if (!window) return;
    // A failed show does not stop the focus request; neither is reported.
    (void)window->show();
    (void)window->set_focus();
}

void show_main_window_for_launch(shell::AppHandle& app, std::string_view startup_id) {
    auto window = app.get_window(kMainWindow);
    if (!window) return;
    (void)window->show();
    (void)window->set_focus_for_launch(startup_id);
}

void on_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind() != shell::WindowEventKind::CloseRequested) return;
    // Refused in every case: windows are never destroyed this way.
    event.prevent_close();
    // A hidden main window could only come back through the tray; without one, closing it is
    // the user's way out.
    if (window.label() == kMainWindow && !app.tray_host_present()) {
        app.exit(0);
        return;
    }
    (void)window.hide();
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&,
                        std::string_view startup_id) {
    out_line(kSecondInstanceLine);
    show_main_window_for_launch(app, startup_id);
}

void on_tray_menu_event(shell::AppHandle& app, const shell::MenuEvent& event) {
    if (event.id == kTrayQuit) {
        app.exit(0);
    } else if (event.id == kTrayShow) {
        show_main_window(app);
    }
}

void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
    if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
        event.state == shell::MouseButtonState::Up)
        show_main_window(app);
}

}  // namespace zirv
