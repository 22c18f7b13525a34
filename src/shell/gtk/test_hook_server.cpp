/*
 * Answers test requests over a Unix socket, one JSON line in and one out. An accept thread gives
 * each connection a thread of its own, which splits the bytes into lines and passes each to the
 * calls of run.h. Those must not come from the main thread, and may wait for it. Without
 * ZIRV_TEST_HOOKS only a stub that returns null is built.
 */
#include "shell/gtk/test_hook_server.h"

#ifdef ZIRV_TEST_HOOKS

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/gtk/run.h"

namespace zirv::shell {

namespace {

using nlohmann::json;

// Replaces invalid UTF-8 in the text, since dump() would otherwise throw, and answer() calls this
// from its catch block, where nothing would catch it.
std::string fail(const std::string& text) {
    return json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string answer_or_throw(const std::string& line) {
    // With exceptions off, a syntax error gives a discarded value, which is no object and is
    // refused below.
    json req = json::parse(line, nullptr, false);
    // The value is already JSON text and goes in unquoted: "2" gives {"ok":true,"value":2}.
    auto ok = [](const std::string& value_json) { return std::string("{\"ok\":true,\"value\":") + value_json + "}"; };
    if (!req.is_object()) return fail("the request is not a JSON object");
    if (req.contains("script") && req["script"].is_string()) {
        std::string window = req.value("window", std::string("main"));
        auto r = evaluate_in_window(window, req["script"].get<std::string>());
        return r ? ok(*r) : fail(r.error());
    }
    // Tested before "item", so a request with both clicks the icon; "click":false falls through to
    // the item.
    if (req.contains("tray") && req["tray"].is_string() && req.value("click", false)) {
        Status s = click_tray_icon(req["tray"].get<std::string>());
        return s ? ok("null") : fail(s.error());
    }
    if (req.contains("tray") && req["tray"].is_string() && req.contains("item") && req["item"].is_string()) {
        Status s = activate_tray_item(req["tray"].get<std::string>(), req["item"].get<std::string>());
        return s ? ok("null") : fail(s.error());
    }
    if (req.contains("close") && req["close"].is_string()) {
        Status s = request_window_close(req["close"].get<std::string>());
        return s ? ok("null") : fail(s.error());
    }
    return fail("unknown request");
}

// A field of the wrong type is refused as a request; it must not end the program.
std::string answer(const std::string& line) {
    try {
        return answer_or_throw(line);
    } catch (const json::exception& e) {
        return fail(std::string("malformed request: ") + e.what());
    }
}

void serve_connection(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return;
    }
    std::string buffer;
    char chunk[4096];
    // A read may end mid-line or hold several lines: after "a\nb" the first is answered and "b"
    // waits for its newline. An unfinished line at the end of the stream is dropped.
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            std::string out = answer(line) + "\n";
            size_t off = 0;
            while (off < out.size()) {
                ssize_t w = write(fd, out.data() + off, out.size() - off);
                if (w <= 0) {
                    close(fd);
                    return;
                }
                off += size_t(w);
            }
        }
    }
    close(fd);
}

class Server : public TestHookServer {
public:
    Server(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
        // Captures the descriptor, not the object, because the detached thread may outlive the
        // Server.
        std::thread([fd] {
            for (;;) {
                int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                std::thread(serve_connection, c).detach();
            }
        }).detach();
    }
    ~Server() override {
        // Wakes the accept thread, which close() alone would leave blocked.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        unlink(path_.c_str());
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace

std::unique_ptr<TestHookServer> start_test_hook_server(const std::string& path) {
    sockaddr_un addr{};
    // Keeps one byte for the terminating zero, which the zeroed address already holds.
    if (path.size() >= sizeof addr.sun_path) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    struct stat st{};
    // A socket file left by an earlier run would make bind() fail; any other kind of file stays,
    // and bind() then fails.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // The mask applies to the whole process, so it is restored right after bind() creates the
    // file.
    mode_t old = umask(0077);
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(fd, 8) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<Server>(fd, path);
}

}  // namespace zirv::shell

#else

namespace zirv::shell {
std::unique_ptr<TestHookServer> start_test_hook_server(const std::string&) { return nullptr; }
}  // namespace zirv::shell

#endif
