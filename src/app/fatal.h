// Fatal errors of start-up and of the command bodies: one line on standard error, then the
// process ends with exit code 101.
#pragma once

#include <string_view>

namespace zirv {

inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal_error(std::string_view text);

}  // namespace zirv
