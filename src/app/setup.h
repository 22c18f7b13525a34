// The setup step: runs once on the main thread after the main window exists. Creates the tray
// icon and its menu, the HUD window, hides the main window for a login start, brings the login
// start in line with the settings, opens the history and starts the long-lived threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/framework.h"
#include "util/result.h"

namespace zirv {

inline constexpr std::string_view kAutostartArg = "--autostart";
inline constexpr std::string_view kAutostartLine = "[startup] 自動起動のためウィンドウは非表示（トレイに常駐）";
inline constexpr std::string_view kTrayTooltip = "ZIRV — 右Alt長押しで音声入力";

// Whether one of the arguments (the program's path included) is exactly "--autostart".
bool started_for_login(const std::vector<std::string>& args);

// The tray icon's options around `icon`, with the program's handlers.
shell::TrayOptions tray_options(shell::Image icon);

Status setup_app(shell::AppHandle& app);

}  // namespace zirv
