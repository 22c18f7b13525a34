// The clipboard's owner thread, refused once by the system, is started by the next paste (a
// program of its own: the owner is started once per process).
#include <gtest/gtest.h>

#include <stdlib.h>

#include "inject/inject.h"
#include "inject/x11_clipboard.h"
#include "support/x11_clipboard_tools.h"

namespace zirv {
namespace {

TEST(ClipboardStart, AThreadRefusedOnceIsStartedByTheNextPaste) {
    ASSERT_EQ(::setenv("ZIRV_TEST_REFUSE_THREADS", "zirv-clipboard", 1), 0);
    const Status refused = X11Clipboard::instance().set_text("first");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cannot start the clipboard thread");
    const Status pasted = paste_text("second", false, false);
    ASSERT_FALSE(pasted.ok());
    EXPECT_EQ(pasted.error(), "clipboard set: cannot start the clipboard thread");

    // The system has threads to spare again.
    ASSERT_EQ(::unsetenv("ZIRV_TEST_REFUSE_THREADS"), 0);
    const Status later = X11Clipboard::instance().set_text("third");
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(test::xclip_get(), "third");
}

}  // namespace
}  // namespace zirv
