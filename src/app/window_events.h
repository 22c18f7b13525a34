// The program lives in the notification area: closing a window only hides it, and the main
// window comes back through the tray icon, the tray menu or a second launch.
#pragma once

#include <string>
#include <vector>

#include "shell/framework.h"

namespace zirv {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayShow = "show";
inline constexpr std::string_view kTrayQuit = "quit";
inline constexpr std::string_view kSecondInstanceLine =
    "[startup] 既に起動しているため、既存のウィンドウを表示します";

inline constexpr std::string_view kAutostartArg = "--autostart";
inline constexpr std::string_view kAutostartLine = "[startup] 自動起動のためウィンドウは非表示（トレイに常駐）";
// The same start while nothing shows tray icons: a later launch is then the way back to the window.
inline constexpr std::string_view kAutostartNoTrayLine =
    "[startup] 自動起動のためウィンドウは非表示（トレイがないため、表示するにはもう一度起動してください）";
inline constexpr std::string_view kTrayTooltip = "ZIRV — 右Alt長押しで音声入力";
inline constexpr std::string_view kNoTrayLine =
    "[startup] トレイ（StatusNotifier ホストも XEmbed トレイも）が見つからないため、メインウィンドウを閉じると終了します";

// Whether one of the arguments (the program's path included) is exactly "--autostart".
bool started_for_login(const std::vector<std::string>& args);

// The tray icon `main-tray`: the default window icon, the tooltip, the menu "show" then "quit",
// no menu on a left click, and the handlers below.
shell::TrayOptions tray_options(shell::Image icon);

// Shows "main" and gives it the focus; nothing when there is no such window. Failures are dropped.
// `startup_id`: the launch that asked for it, if any (see Window::set_focus_for_launch).
void show_main_window(shell::AppHandle& app);
void show_main_window_for_launch(shell::AppHandle& app, std::string_view startup_id);

// Every window: a close request hides the window and is refused. While the desktop has no tray to
// bring it back from, closing the main window ends the program with 0 instead.
void on_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

// A later launch of the program: its arguments and working folder are not looked at; its startup
// id lets the main window take the focus.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd,
                        std::string_view startup_id = {});

// "quit" ends the event loop with 0; "show" shows the main window; other ids do nothing.
void on_tray_menu_event(shell::AppHandle& app, const shell::MenuEvent& event);

// Only a left-button click, on release, shows the main window.
void on_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);

}  // namespace zirv
