// Starting the framework on GTK3 + WebKitGTK. This header names no toolkit type, so the
// application core can include it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shell/framework.h"
#include "util/result.h"

namespace zirv::shell {

// The origin of the application's own pages; "index.html#hud" is served as
// "zirv://localhost/index.html#hud".
inline constexpr std::string_view kAppOrigin = "zirv://localhost";

// Builds the application from the context and the builder and runs the event loop on the calling
// thread: creates the configured windows, runs the setup hook, then serves windows, pages, tray
// and events until AppHandle::exit(). Returns the exit code, or an error when the toolkit cannot
// start ("cannot open the display") or when setup fails ("Failed to setup app: " + its error).
Result<int> run_application(AppContext context, Builder builder, std::vector<std::string> args);

// Test support, callable from any thread but the main thread while an application runs.

// Runs `script` as the body of an async function in the page of window `label` and returns its
// result as JSON text ("null" for undefined), or the exception's text.
Result<std::string> evaluate_in_window(std::string_view label, std::string_view script,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30));
// Chooses a tray menu item as a person would.
Status activate_tray_item(std::string_view tray_id, std::string_view item_id);
// Left-clicks the tray icon, where the desktop shows it as a classic tray icon (no
// status-notifier host); an error where clicks are not reported.
Status click_tray_icon(std::string_view tray_id);
// Asks the window to close, as its close button would.
Status request_window_close(std::string_view label);

// With ZIRV_TEST_HOOKS builds only: when the environment variable ZIRV_TEST_HOOK_SOCKET names a
// path, the running program listens there (a Unix socket, same user only) for one-line JSON
// requests and answers each with one line:
//   {"window":"main","script":"return 1+1"}      -> {"ok":true,"value":2}
//   {"tray":"main-tray","item":"show"}           -> {"ok":true,"value":null}
//   {"tray":"main-tray","click":true}            -> {"ok":true,"value":null}
//   {"close":"main"}                             -> {"ok":true,"value":null}
//   failures                                     -> {"ok":false,"error":"text"}
bool test_hooks_built();

}  // namespace zirv::shell
