// Whole-line console output. Each call writes one complete line with a single write, under a
// process-wide lock, so lines from different threads never interleave.
#pragma once

#include <string_view>

namespace zirv {

void out_line(std::string_view line);  // standard output: progress
void err_line(std::string_view line);  // standard error: failures

}  // namespace zirv
