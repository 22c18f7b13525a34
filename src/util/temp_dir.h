// The user's private temporary folders: recordings and partial downloads live there, where no
// other user can read them or plant links under their names.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace zirv {

// $XDG_RUNTIME_DIR/zirv when the runtime folder is usable (a directory owned by this user, mode
// 0700), otherwise <app_dir>/tmp. The folder is created with mode 0700 when missing; an existing
// one that is not a real directory owned by this user, or that others can enter, is refused.
Result<std::filesystem::path> user_temp_dir(const std::filesystem::path& app_dir);

// <app_dir>/downloads, created with mode 0700 when missing and refused like the folder above when
// it is not private. Large transfers (engine archives) go here: the runtime folder lives in
// memory, capped at a small share of it, and would fill up long before such a file is complete.
Result<std::filesystem::path> user_download_dir(const std::filesystem::path& app_dir);

}  // namespace zirv
