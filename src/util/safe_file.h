// Whole-file writes that never leave a half-written file under the final name: the content goes
// to a temporary file beside the target first and is then moved into place.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace zirv {

// Replaces (or creates) `target` with `content`. `mode` is the new file's permission (before the
// umask for 0666; exact for anything stricter). Errors carry the system's error text.
Status replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode);

// Stores `content` under `target`, or, when that name is taken, under the first free name of the
// form "<stem>-2<ext>", "<stem>-3<ext>", ...; an existing file is never replaced. Returns the path.
Result<std::filesystem::path> create_new_file(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode);

// The system's text for an errno value.
std::string system_error_text(int errnum);

}  // namespace zirv
