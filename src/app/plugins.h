// The framework commands the program supplies: the updater's check and install, and the process
// restart that follows an install.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/framework.h"
#include "update/service.h"

namespace zirv {

// "plugin:updater|check", "plugin:updater|download_and_install", "plugin:updater|download",
// "plugin:updater|install" and "plugin:process|restart", all over one updater service.
std::map<std::string, shell::PluginCommand> plugin_commands(std::shared_ptr<update::UpdaterService> service);

// The arguments a restart after an update starts the program with: those of this process (without
// its path), less "--autostart". The user restarts from the window, which must show again, even
// when this process was started at login.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

}  // namespace zirv
