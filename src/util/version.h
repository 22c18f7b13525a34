// The program's version. It is set once, as the CMake project version, and compiled into one
// small generated source, so that the program, its requests, its update checks and its package
// can never disagree about it.
#pragma once

#include <string>
#include <string_view>

namespace zirv {

// "0.1.2": the project version this program was built with.
std::string_view app_version();

// "ZIRV/<version>": the user agent of every request the program makes.
std::string app_user_agent();

}  // namespace zirv
