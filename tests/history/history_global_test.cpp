// The process-wide connection, opened as the setup step opens it. One test per program: the slot
// can be filled only once per process.
#include <gtest/gtest.h>
#include <cstdlib>

#include "history/history.h"
#include "history/temp_folder.h"

namespace zirv {
namespace {

namespace fs = std::filesystem;

TEST(HistoryGlobal, OpensOnceIntoTheApplicationFolder) {
    test::TempFolder home;
    ::setenv("USERPROFILE", home.path().c_str(), 1);
    ASSERT_EQ(history_connection(), nullptr);

    testing::internal::CaptureStdout();
    open_history_db();
    const std::string out = testing::internal::GetCapturedStdout();

    const fs::path db_path = home.path() / ".zirv" / "history.db";
    EXPECT_EQ(out, "[history] DB: " + db_path.string() + "\n");
    ASSERT_NE(history_connection(), nullptr);
    EXPECT_TRUE(fs::is_regular_file(db_path));

    ASSERT_TRUE(insert_history("hello", "term").ok());
    auto rows = history_list("hello", std::nullopt);
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].app, "term");

    // A second open is refused and the first connection stays in service.
    HistoryDb* first = history_connection();
    testing::internal::CaptureStderr();
    open_history_db();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[history] 初期化失敗（履歴は無効）: 履歴DBは既に初期化済み\n");
    EXPECT_EQ(history_connection(), first);

    auto path = history_export_csv("", "t1");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, (home.path() / ".zirv" / "exports" / "zirv-history-t1.csv").string());
    EXPECT_TRUE(history_delete((*rows)[0].id).ok());
    EXPECT_TRUE(history_clear().ok());
}

}  // namespace
}  // namespace zirv
