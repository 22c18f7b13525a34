#include "app/private_folders.h"

#include <string>

#include "util/console.h"
#include "util/safe_file.h"

namespace zirv {

Status secure_private_folders(const std::filesystem::path& app_folder,
                              const std::optional<std::filesystem::path>& install_root) {
    std::vector<std::filesystem::path> folders{app_folder};
    if (install_root) folders.push_back(*install_root);
    for (const auto& folder : folders) {
        auto narrowed = restrict_tree_to_owner(folder);
        if (!narrowed)
            return err("[startup] " + folder.string() + " を安全に使えません: " + narrowed.error() +
                       "（取り除くか持ち主を直してから起動してください）");
        if (!narrowed->empty())
            out_line("[startup] 他のユーザーの書き込み権限を外しました: " + folder.string() + "（" +
                     std::to_string(narrowed->size()) + " 件）");
    }
    return {};
}

}  // namespace zirv
