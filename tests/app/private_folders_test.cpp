// Start-up closes the application folder and the install root to other users and refuses what
// another user put there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "app/private_folders.h"
#include "history/temp_folder.h"
#include "support/console_capture.h"

namespace fs = std::filesystem;
using zirv::test::ConsoleCapture;
using zirv::test::TempFolder;
using zirv::test::write_file;

namespace {

// lstat reads a symbolic link itself instead of its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFolders, OpenFoldersAreClosedWithOneLineEach) {
    // With the umask cleared, the folders made below really get mode 0777. Under a common umask of
    // 022 they would start at 0755 and the counts expected later would be too high.
    const mode_t old_umask = ::umask(0);
    TempFolder home;
    const fs::path app = home / ".zirv";
    const fs::path root = home / "install";
    ASSERT_EQ(::mkdir(app.c_str(), 0777), 0);
    write_file(app / "settings.json", "{}");
    ASSERT_EQ(::chmod((app / "settings.json").c_str(), 0666), 0);
    fs::create_directories(root / "versions" / "0.1.2");
    write_file(root / "versions" / "0.1.2" / "zirv", "#!");
    ASSERT_EQ(::chmod((root / "versions" / "0.1.2" / "zirv").c_str(), 0777), 0);
    // The relative target is resolved from the folder holding the link, so it leads to
    // root/versions/0.1.2.
    fs::create_directory_symlink("versions/0.1.2", root / "current");
    ::umask(old_umask);

    std::optional<ConsoleCapture> out(std::in_place, STDOUT_FILENO);
    auto s = zirv::secure_private_folders(app, root);
    const std::string lines = out->text();
    // Ends the capture before the assertions, since gtest prints its failure messages to standard
    // output too.
    out.reset();
    ASSERT_TRUE(s.ok()) << s.error();
    // The counts include the folder itself: 2 is the application folder and settings.json; 4 is
    // the install root, versions, 0.1.2 and the program file. The `current` link adds nothing.
    EXPECT_EQ(lines, "[startup] 他のユーザーの書き込み権限を外しました: " + app.string() + "（2 件）\n"
                     "[startup] 他のユーザーの書き込み権限を外しました: " + root.string() + "（4 件）\n");
    // Only the write bits of group and others go: 0777 becomes 0755 and 0666 becomes 0644. Read
    // and execute permission stay.
    EXPECT_EQ(mode_of(app), 0755u);
    EXPECT_EQ(mode_of(app / "settings.json"), 0644u);
    EXPECT_EQ(mode_of(root), 0755u);
    EXPECT_EQ(mode_of(root / "versions" / "0.1.2" / "zirv"), 0755u);

    // Closed folders, a missing install root and a missing application folder: nothing to say.
    out.emplace(STDOUT_FILENO);
    EXPECT_TRUE(zirv::secure_private_folders(app, std::nullopt).ok());
    EXPECT_TRUE(zirv::secure_private_folders(home / "missing", root).ok());
    EXPECT_EQ(out->text(), "");
}

TEST(PrivateFolders, AnotherUsersFileStopsStartUpWithItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    TempFolder home;
    const fs::path app = home / ".zirv";
    ASSERT_EQ(::mkdir(app.c_str(), 0700), 0);
    const fs::path root = home / "install";
    fs::create_directories(root / "versions");
    write_file(root / "versions" / "planted", "x");
    // Only this file changes hands. The folders around it still belong to the user running the
    // test, so the error can come from nothing else.
    ASSERT_EQ(::chown((root / "versions" / "planted").c_str(), 65534, 65534), 0);

    auto s = zirv::secure_private_folders(app, root);
    ASSERT_FALSE(s.ok());
    // The message gives the folder that was passed in first, then the full path of the offending
    // entry and its owner's uid.
    EXPECT_EQ(s.error(), "[startup] " + root.string() + " を安全に使えません: " + (root / "versions" / "planted").string() +
                             " は別のユーザー（uid 65534）のものです（取り除くか持ち主を直してから起動してください）");
}

// Exports and bug reports are the user's own output, never read back: another user's file there
// stops nothing, while the same file anywhere else in the application folder does.
TEST(PrivateFolders, AnotherUsersFileAmongTheOutputsStopsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    for (const char* output : {"exports", "reports"}) {
        SCOPED_TRACE(output);
        TempFolder home;
        const fs::path app = home / ".zirv";
        fs::create_directories(app / output);
        write_file(app / output / "planted.csv", "x");
        ASSERT_EQ(::chown((app / output / "planted.csv").c_str(), 65534, 65534), 0);
        // The output folder is given away as well, so the exemption has to cover the folder and
        // not just what lies in it. This comes last, after the file has been written and given
        // away.
        ASSERT_EQ(::chown((app / output).c_str(), 65534, 65534), 0);

        ConsoleCapture out(STDOUT_FILENO);
        auto s = zirv::secure_private_folders(app, std::nullopt);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(out.text(), "");

        fs::create_directories(app / "models");
        // A rename keeps the owner, so the file's place is the only thing about it that changes
        // between the accepted call and the refused one. The output folder still belongs to uid
        // 65534, yet the error must name the file under models.
        fs::rename(app / output / "planted.csv", app / "models" / "planted.csv");
        auto refused = zirv::secure_private_folders(app, std::nullopt);
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().find((app / "models" / "planted.csv").string() + " は別のユーザー"), std::string::npos)
            << refused.error();
    }
}
