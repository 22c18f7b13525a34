/*
 * Drives a running program over a Unix stream socket, with one JSON object per line in each
 * direction. A connected client owns its descriptor, and the calls for scripts, tray and windows
 * each build a request object and pass it to request, which blocks until the whole answer line is
 * in. Requests carry no id, so one exchange must end before the next begins on the same client.
 * Answers to invoke are wrapped twice: the outer ok tells whether the script ran, the inner one
 * whether the command succeeded.
 */
#include "shell/test_hook_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

namespace zirv::shell {

using nlohmann::json;

Result<TestHookClient> TestHookClient::connect(const std::string& path, std::chrono::milliseconds limit) {
    sockaddr_un addr{};
    // The strict bound keeps room for the ending zero, which the zeroed addr supplies: with
    // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) return err("socket path too long");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return err(std::string("socket: ") + std::strerror(errno));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return TestHookClient(fd);
        // Saved first, because close may overwrite errno before the message is built.
        int e = errno;
        close(fd);
        // Checked after an attempt, so even a limit of zero gets one try.
        if (std::chrono::steady_clock::now() >= until)
            return err("cannot connect to " + path + ": " + std::strerror(e));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The source is left at -1, so its destructor closes nothing.
TestHookClient::TestHookClient(TestHookClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
TestHookClient& TestHookClient::operator=(TestHookClient&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}
TestHookClient::~TestHookClient() {
    if (fd_ >= 0) close(fd_);
}

Result<std::string> TestHookClient::request(const std::string& line) {
    std::string out = line + "\n";
    size_t off = 0;
    while (off < out.size()) {
        // A program that went away must fail the request, not end the test with SIGPIPE.
        ssize_t w = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return err("the program closed the test socket");
        off += size_t(w);
    }
    std::string reply;
    char c;
    for (;;) {
        // Single-byte reads stop exactly at the newline; no buffer survives between requests, so
        // bytes read past it would be lost.
        ssize_t n = read(fd_, &c, 1);
        if (n <= 0) return err("the program closed the test socket");
        if (c == '\n') break;
        reply += c;
    }
    // Without exceptions, bad text parses to a discarded value, which is no object either, so both
    // cases end in the same error.
    json r = json::parse(reply, nullptr, false);
    if (!r.is_object()) return err("malformed answer: " + reply);
    // On a non-const object, [] adds a null for a missing key: {"ok":true} returns "null".
    if (r.value("ok", false)) return r["value"].dump();
    return err(r.value("error", std::string("failed")));
}

Result<std::string> TestHookClient::eval(std::string_view window, std::string_view script) {
    return request(json{{"window", std::string(window)}, {"script", std::string(script)}}.dump());
}

Result<std::string> TestHookClient::invoke(std::string_view window, std::string_view command,
                                           std::string_view args_json) {
    // The command is dumped as a JSON string, so quotes in it stay escaped, while args_json is
    // pasted in as source and must be a valid expression. The catch turns a rejection into data,
    // which keeps its value intact.
    std::string script = "try { return { ok: true, value: await window.__ZIRV__.invoke(" +
                         json(std::string(command)).dump() + ", " + std::string(args_json) +
                         ") }; } catch (e) { return { ok: false, value: e }; }";
    auto r = eval(window, script);
    if (!r) return r;
    json v = json::parse(*r, nullptr, false);
    if (!v.is_object()) return err("malformed answer: " + *r);
    json value = v.contains("value") ? v["value"] : json(nullptr);
    if (v.value("ok", false)) return value.dump();
    return err(value.dump());
}

Status TestHookClient::choose_tray_item(std::string_view tray, std::string_view item) {
    auto r = request(json{{"tray", std::string(tray)}, {"item", std::string(item)}}.dump());
    if (!r) return err(r.error());
    return {};
}

Status TestHookClient::click_tray_icon(std::string_view tray) {
    auto r = request(json{{"tray", std::string(tray)}, {"click", true}}.dump());
    if (!r) return err(r.error());
    return {};
}

Status TestHookClient::close_window(std::string_view window) {
    auto r = request(json{{"close", std::string(window)}}.dump());
    if (!r) return err(r.error());
    return {};
}

}  // namespace zirv::shell
