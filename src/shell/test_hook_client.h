// Client of the test build's driver socket: integration tests start the program with
// ZIRV_TEST_HOOK_SOCKET set and use this to run scripts in its windows (and so call commands
// through the real page bridge), choose tray menu items and close windows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zirv::shell {

class TestHookClient {
public:
    // Connects to the socket, retrying until `limit` passes (the program may still be starting).
    static Result<TestHookClient> connect(const std::string& path,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));
    TestHookClient(TestHookClient&&) noexcept;
    TestHookClient& operator=(TestHookClient&&) noexcept;
    ~TestHookClient();

    // Runs `script` as an async function body in the window's page; its result as JSON text.
    Result<std::string> eval(std::string_view window, std::string_view script);
    // Calls a command through the page bridge: the reply as JSON text, or the rejection's value
    // (JSON text) as the error.
    Result<std::string> invoke(std::string_view window, std::string_view command, std::string_view args_json = "{}");
    Status choose_tray_item(std::string_view tray, std::string_view item);
    // A left click on the tray icon (only where the desktop reports clicks; see shell/gtk/run.h).
    Status click_tray_icon(std::string_view tray);
    Status close_window(std::string_view window);
    // Sends one request line as it is; the answer's value as JSON text, or its error.
    Result<std::string> request(const std::string& line);

private:
    explicit TestHookClient(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace zirv::shell
