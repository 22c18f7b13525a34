// A history database that cannot be opened at start-up disables history for the whole run.
#include <gtest/gtest.h>
#include <cstdlib>

#include "history/history.h"
#include "history/temp_folder.h"

namespace zirv {
namespace {

TEST(HistoryGlobal, UnusableApplicationFolderDisablesHistory) {
    test::TempFolder dir;
    // With a plain file in the home folder's place, creating a folder below it fails with "Not a
    // directory".
    test::write_file(dir / "home", "a file where the home folder should be");
    ::setenv("USERPROFILE", (dir / "home").c_str(), 1);

    // Both captures must start before the open, whose messages are compared in full.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    open_history_db();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string errs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(errs, "[history] 初期化失敗（履歴は無効）: 履歴ディレクトリ作成失敗: Not a directory\n");
    EXPECT_EQ(history_connection(), nullptr);

    const std::string expected = "履歴DBが未初期化";
    // These overloads take no connection and use the process-wide one, which stayed null, so each
    // must return this error instead of using it.
    EXPECT_EQ(insert_history("t", "a").error(), expected);
    EXPECT_EQ(history_list("", std::nullopt).error(), expected);
    EXPECT_EQ(history_delete(1).error(), expected);
    EXPECT_EQ(history_clear().error(), expected);
    EXPECT_EQ(history_export_csv("", "s").error(), expected);
}

}  // namespace
}  // namespace zirv
