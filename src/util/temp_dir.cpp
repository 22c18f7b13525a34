/*
 * Finds or makes a folder that only the current user can enter and returns its path or an error
 * text. Both public functions end in the same create-then-check step, so a folder that already
 * existed meets the same test as a new one.
 */
#include "util/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "util/safe_file.h"

namespace zirv {
namespace {

bool private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat looks at the name itself, so a link fails S_ISDIR even when it leads to a private
    // folder.
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Result<std::filesystem::path> ensure_private(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err(dir.string() + ": " + std::strerror(errno));
    if (!private_dir(dir)) return err(dir.string() + ": not a private folder of this user");
    return dir;
}

}  // namespace

Result<std::filesystem::path> user_temp_dir(const std::filesystem::path& app_dir) {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        std::filesystem::path base(run);
        if (base.is_absolute() && private_dir(base)) {
            auto r = ensure_private(base / "zirv");
            if (r) return r;
        }
    }
    // Reached also when the runtime folder was refused, whose error is dropped. mkdir makes one
    // level only, so app_dir must exist first.
    if (Status made = create_private_directories(app_dir); !made) return err(app_dir.string() + ": " + made.error());
    return ensure_private(app_dir / "tmp");
}

Result<std::filesystem::path> user_download_dir(const std::filesystem::path& app_dir) {
    if (Status made = create_private_directories(app_dir); !made) return err(app_dir.string() + ": " + made.error());
    return ensure_private(app_dir / "downloads");
}

}  // namespace zirv
