// Process start-up: assembles the application on our web-view framework and runs its event loop
// on the calling (main) thread.
#pragma once

#include <string>
#include <vector>

namespace zirv {

// The process's own arguments (program path first), as the system holds them.
std::vector<std::string> process_arguments();

// Returns 0 when another running instance took over this launch. Otherwise it does not return:
// the process ends with the event loop's exit code (0 after the tray's "quit"), or with 101 on a
// fatal error.
int run();

}  // namespace zirv
