// Process start-up: assembles the application on our web-view framework and runs its event loop
// on the calling (main) thread.
#pragma once

#include <string>
#include <vector>

namespace zirv {

// The process's own arguments (program path first), as the system holds them.
std::vector<std::string> process_arguments();

// Returns the exit code: 0 after the tray's "quit" or when another instance took over this
// launch; ends the process itself on a fatal error.
int run();

}  // namespace zirv
