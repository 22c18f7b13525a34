#include <gtest/gtest.h>

#include "util/version.h"

namespace zirv {

// The program's version comes from the project version and from nowhere else.
TEST(Version, IsTheProjectVersion) {
    EXPECT_EQ(app_version(), ZIRV_TEST_PROJECT_VERSION);
    EXPECT_EQ(app_user_agent(), "ZIRV/" ZIRV_TEST_PROJECT_VERSION);
}

}  // namespace zirv
