// A tiny scripted HTTP/1.1 server on 127.0.0.1 for tests of code that talks to web services.
// It records every request exactly as received (request line, header lines in order, body) and
// answers with a script: raw bytes to send, pauses or gates between them, then close, or hang
// until the server stops. Raw bytes make misbehaving servers easy: stalled or cut-off bodies, odd status
// lines, chunked bodies, redirects.
//
//   zirv::test::FakeHttpServer server([](const zirv::test::FakeRequest& r) {
//       return zirv::test::reply(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
//   });
//   server.url("/chat/completions")  ->  "http://127.0.0.1:PORT/chat/completions"
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zirv::test {

struct FakeRequest {
    std::string raw_head;  // request line and header lines, up to and including the blank line
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;

    // First header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers) {
            if (k.size() != name.size()) continue;
            bool same = true;
            for (size_t i = 0; i < k.size(); ++i)
                if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                    same = false;
            if (same) return v;
        }
        return std::nullopt;
    }
    // Header names in the order received, as sent.
    std::vector<std::string> header_names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
};

struct FakeStep {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
    // Called after the pause, before the bytes go out; false drops the connection instead. A
    // pause cannot keep two steps apart at the client (a busy client reads both at once); a gate
    // that waits for the client to have handled the step before can.
    std::function<bool()> gate = {};
};

struct FakeReply {
    std::vector<FakeStep> steps;
    bool hang = false;  // after the steps keep the connection open, silent, until the server stops
};

// A complete reply with Content-Length; `reason` empty takes a fitting phrase.
inline FakeReply reply(int status, std::string body,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::string reason = {}) {
    if (reason.empty()) {
        switch (status) {
        case 200: reason = "OK"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 401: reason = "Unauthorized"; break;
        case 404: reason = "Not Found"; break;
        case 500: reason = "Internal Server Error"; break;
        default: reason = "Status"; break;
        }
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return FakeReply{{FakeStep{std::move(out)}}, false};
}

// A redirect to `location`.
inline FakeReply redirect(int status, std::string location) {
    return reply(status, "", {{"Location", std::move(location)}});
}

// Status line and headers of a chunked reply followed by the given chunks, each sent after
// `pause` (the terminating chunk too).
inline FakeReply chunked_reply(int status, const std::vector<std::string>& chunks,
                               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    FakeReply r;
    r.steps.push_back({"HTTP/1.1 " + std::to_string(status) +
                       " OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"});
    for (const auto& c : chunks) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        r.steps.push_back({size + c + "\r\n", pause});
    }
    r.steps.push_back({"0\r\n\r\n", pause});
    return r;
}

// A port on 127.0.0.1 where nothing listens (bound once, then released).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class FakeHttpServer {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind/listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~FakeHttpServer() { stop(); }
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(std::string_view path = "/") const { return origin() + std::string(path); }

    std::vector<FakeRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    size_t request_count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // Sleeps up to `d`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        return !cv_.wait_for(lock, d, [&] { return stopping_; });
    }

    void accept_loop() {
        while (!stopping()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    // Reads one request; false when the peer went away first.
    bool read_request(int c, FakeRequest& req) {
        std::string buf;
        char tmp[4096];
        size_t head_end;
        while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (stopping()) return false;
                continue;
            }
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, static_cast<size_t>(n));
        }
        req.raw_head = buf.substr(0, head_end + 4);
        std::string rest = buf.substr(head_end + 4);
        size_t line_end = req.raw_head.find("\r\n");
        std::string request_line = req.raw_head.substr(0, line_end);
        auto sp1 = request_line.find(' ');
        auto sp2 = request_line.find(' ', sp1 + 1);
        req.method = request_line.substr(0, sp1);
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end + 2;
        while (pos < head_end) {
            size_t e = req.raw_head.find("\r\n", pos);
            std::string line = req.raw_head.substr(pos, e - pos);
            auto colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            req.headers.emplace_back(line.substr(0, colon), value);
            pos = e + 2;
        }
        size_t want = 0;
        if (auto cl = req.header("Content-Length")) want = std::stoul(*cl);
        while (rest.size() < want) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                if (stopping()) return false;
                continue;
            }
            ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            rest.append(tmp, static_cast<size_t>(n));
        }
        req.body = rest.substr(0, want);
        return true;
    }

    void serve(int c) {
        FakeRequest req;
        if (read_request(c, req)) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            FakeReply r = handler_(req);
            bool alive = true;
            for (const auto& step : r.steps) {
                if (step.pause_before.count() > 0 && !pause(step.pause_before)) {
                    alive = false;
                    break;
                }
                if (step.gate && !step.gate()) {
                    alive = false;
                    break;
                }
                size_t off = 0;
                while (off < step.bytes.size()) {
                    ssize_t n = ::send(c, step.bytes.data() + off, step.bytes.size() - off, MSG_NOSIGNAL);
                    if (n <= 0) {
                        alive = false;
                        break;
                    }
                    off += static_cast<size_t>(n);
                }
                if (!alive) break;
            }
            if (alive && r.hang) {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_; });
            }
        }
        ::shutdown(c, SHUT_RDWR);
        ::close(c);
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
    std::vector<FakeRequest> requests_;
};

}  // namespace zirv::test
