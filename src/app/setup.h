// The setup step: runs once on the main thread after the main window exists. Creates the tray
// icon and its menu, the HUD window, hides the main window for a login start, brings the login
// start in line with the settings, opens the history and starts the long-lived threads.
#pragma once

#include "shell/framework.h"
#include "util/result.h"

namespace zirv {

Status setup_app(shell::AppHandle& app);

}  // namespace zirv
