// Opens a secure web address in the user's browser.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv {

// Only addresses that begin with exactly "https://" are opened; anything else fails with
// "開けないURLです: {url}" and starts nothing. The opener (xdg-open) gets the address as one
// argument, without a shell, and is not waited for. Fails with "ブラウザを開けません: {reason}"
// when the opener cannot be started.
Status open_url(std::string_view url);

// Replaces the opener program (a name looked up in PATH, or a path); empty restores xdg-open.
// For tests, which check what arrives at the opener. In test builds the environment variable
// ZIRV_URL_OPENER does the same for a whole process.
void set_url_opener(std::string program);

}  // namespace zirv
