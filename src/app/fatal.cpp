/*
 * Writes the text before _Exit, which skips destructors and atexit handlers.
 */
#include "app/fatal.h"

#include <cstdlib>

#include "util/console.h"

namespace zirv {

void fatal_error(std::string_view text) {
    err_line(text);
    std::_Exit(kFatalExitCode);
}

}  // namespace zirv
