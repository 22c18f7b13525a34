// The test build's driver socket (see run.h). Absent from release builds.
#pragma once

#include <memory>
#include <string>

namespace zirv::shell {

class TestHookServer {
public:
    virtual ~TestHookServer() = default;
};

// Listens on `path` (a Unix socket readable by this user only); nullptr when the socket cannot be
// made or the build has no test hooks.
std::unique_ptr<TestHookServer> start_test_hook_server(const std::string& path);

}  // namespace zirv::shell
