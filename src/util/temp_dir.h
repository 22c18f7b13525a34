// The user's private temporary folder: recordings and partial downloads live here, where no other
// user can read them or plant links under their names.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace zirv {

// $XDG_RUNTIME_DIR/zirv when the runtime folder is usable (a directory owned by this user, mode
// 0700), otherwise <app_dir>/tmp. The folder is created with mode 0700 when missing; an existing
// one that is not a real directory owned by this user, or that others can enter, is refused.
Result<std::filesystem::path> user_temp_dir(const std::filesystem::path& app_dir);

}  // namespace zirv
