/*
 * Narrows write access one folder at a time, the application folder first, and stops at the first
 * failure; folders already narrowed stay that way.
 */
#include "app/private_folders.h"

#include <string>
#include <utility>
#include <vector>

#include "util/console.h"
#include "util/safe_file.h"

namespace zirv {

Status secure_private_folders(const std::filesystem::path& app_folder,
                              const std::optional<std::filesystem::path>& install_root) {
    // Written into and never read back: the history's CSV exports and the bug reports.
    const std::vector<std::string> outputs{"exports", "reports"};
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> folders{{app_folder, outputs}};
    // No output folders are named here, so the leniency for exports and reports does not reach the
    // install root.
    if (install_root) folders.push_back({*install_root, {}});
    for (const auto& [folder, folder_outputs] : folders) {
        auto narrowed = restrict_tree_to_owner(folder, folder_outputs);
        if (!narrowed)
            return err("[startup] " + folder.string() + " を安全に使えません: " + narrowed.error() +
                       "（取り除くか持ち主を直してから起動してください）");
        // An empty list means nothing had to be narrowed, so such a folder prints no line.
        if (!narrowed->empty())
            out_line("[startup] 他のユーザーの書き込み権限を外しました: " + folder.string() + "（" +
                     std::to_string(narrowed->size()) + " 件）");
    }
    return {};
}

}  // namespace zirv
