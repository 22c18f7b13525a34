// The folders whose content the program trusts: the application folder (settings, account,
// history, engine and models) and, for an installed program, its install root. Nobody but the
// user may put, replace or change anything there.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace zirv {

// For each folder that exists: removes group and other write access from it and from everything
// below it that the user owns, with one console line per folder that needed it
// ("[startup] 他のユーザーの書き込み権限を外しました: {folder}（{n} 件）"). Anything there
// owned by another user fails with a text that names it and says what to do. The application
// folder's `exports` and `reports` are the user's own output, which the program writes and never
// reads back: what the user owns there is narrowed too, anything else there stops nothing, and a
// link in their place is not followed.
Status secure_private_folders(const std::filesystem::path& app_folder,
                              const std::optional<std::filesystem::path>& install_root);

}  // namespace zirv
