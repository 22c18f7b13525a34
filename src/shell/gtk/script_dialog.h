// The page's alert() and confirm() as dialogs of the program: titled with the program's name and
// placed over the page's window, instead of the web view's own box that names the page address.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace zirv::shell {

void use_program_dialogs(WebKitWebView* view, const std::string& title);

}  // namespace zirv::shell
