// The framework commands the program supplies: the updater's check and install, and the process
// restart that follows an install.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "shell/framework.h"
#include "update/service.h"

namespace zirv {

// "plugin:updater|check", "plugin:updater|download_and_install", "plugin:updater|download",
// "plugin:updater|install" and "plugin:process|restart", all over one updater service.
std::map<std::string, shell::PluginCommand> plugin_commands(std::shared_ptr<update::UpdaterService> service);

}  // namespace zirv
