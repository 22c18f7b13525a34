/*
 * Drives the HTTP client's send and stream against a FakeHttpServer whose handler decides what
 * goes over the wire, and calls redirect_allowed and status_text directly. Tests look at both
 * ends: the outcome the caller gets and the requests the server recorded. Failures are told apart
 * by their kind and by status_received, which says whether the server had answered before things
 * went wrong. The tests for system time-outs run in a forked child, because they change kernel
 * settings and take the loopback interface down, and the child passes its result back as an exit
 * code.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "support/fake_http.h"

namespace zirv::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// The tests lean on the order of these headers: one checks that Authorization goes out before
// Content-Type, another spoils headers[0].
Request post(std::string url, std::string body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.user_agent = "ZIRV/0.1.2";
    r.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    return r;
}

TEST(HttpSend, SendsMethodHeadersInOrderAndBodyAndReturnsTheResponse) {
    FakeHttpServer server([](const FakeRequest&) {
        return test::reply(201, "hello", {{"X-Answer", "42"}}, "Created");
    });
    auto r = send(post(server.url("/chat/completions"), R"({"a":1})"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().status, 201);
    EXPECT_EQ(r.value().reason, "Created");
    // The server sent "X-Answer", so looking it up in lower case shows that header names match
    // regardless of case.
    EXPECT_EQ(r.value().header("x-answer"), "42");
    EXPECT_EQ(r.value().content_length, 5u);
    EXPECT_EQ(r.value().body, "hello");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/chat/completions");
    EXPECT_EQ(reqs[0].body, R"({"a":1})");
    EXPECT_EQ(reqs[0].header("User-Agent"), "ZIRV/0.1.2");
    // Neither header was asked for. Expect could make the client pause before the body, and
    // Accept-Encoding would invite a compressed reply.
    EXPECT_FALSE(reqs[0].header("Expect"));
    EXPECT_FALSE(reqs[0].header("Accept-Encoding"));
    auto names = reqs[0].header_names();
    auto auth = std::find(names.begin(), names.end(), "Authorization");
    auto type = std::find(names.begin(), names.end(), "Content-Type");
    ASSERT_NE(auth, names.end());
    ASSERT_NE(type, names.end());
    // Both iterators point into the list of names as received, so comparing them compares
    // positions in the request head.
    EXPECT_LT(auth, type);
}

TEST(HttpSend, LargeBodyIsSentWithoutWaitingForContinueOrAFormType) {
    std::string big(100000, 'x');
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "ok"); });
    Request req = post(server.url("/"), big);
    // With the caller's headers gone, a Content-Type seen by the server could only have been added
    // by the client itself.
    req.headers.clear();
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(server.requests().at(0).body, big);
    EXPECT_FALSE(server.requests().at(0).header("Content-Type"));
}

TEST(HttpSend, ChunkedBodyHasNoExactLength) {
    // A chunked reply carries no Content-Length, so content_length stays empty even though the
    // joined body turns out to be 4 bytes long.
    FakeHttpServer server([](const FakeRequest&) { return test::chunked_reply(200, {"ab", "cd"}); });
    Request req;
    req.url = server.url("/f");
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().body, "abcd");
    EXPECT_FALSE(r.value().content_length);
}

TEST(HttpSend, RefusedPortIsAConnectionFailureBeforeAnyStatus) {
    int port;
    {
        // The server lives only inside this block; afterwards its port number is known but nobody
        // listens there, so the connection is refused.
        FakeHttpServer gone([](const FakeRequest&) { return test::reply(200, ""); });
        port = gone.port();
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/messages";
    auto r = send(post(url, "{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::connect);
    EXPECT_FALSE(r.error().status_received);
    EXPECT_EQ(r.error().text, "error sending request for url (" + url + ")");
    EXPECT_EQ(r.error().url, url);
}

TEST(HttpSend, SilentServerRunsIntoTheWholeExchangeLimit) {
    // An empty list of pieces with the flag set means that the server sends nothing and keeps the
    // connection open.
    FakeHttpServer server([](const FakeRequest&) { return FakeReply{{}, true}; });
    Request req = post(server.url("/"), "{}");
    req.timeout = 300ms;
    auto r = send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_FALSE(r.error().status_received);
}

TEST(HttpSend, StalledBodyAfterHeadersIsABodyPhaseTimeoutWithTheStatus) {
    FakeHttpServer server([](const FakeRequest&) {
        // Fifty bytes are announced and three sent; the flag then holds the connection open, so
        // the client is left waiting in the middle of the body.
        return FakeReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc"}}, true};
    });
    Request req = post(server.url("/"), "{}");
    // Long enough for the head to arrive first even on a loaded machine (300 ms was not, once in
    // 20 runs beside other test programs): only then is the stall one of the body.
    req.timeout = 2s;
    auto r = send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_TRUE(r.error().status_received);
    EXPECT_EQ(r.error().head.status, 200);
    // Once a status has arrived, the text speaks of the body and no longer names the URL, unlike
    // the failures before a status.
    EXPECT_EQ(r.error().text, "error reading a body from connection");
}

TEST(HttpSend, AStallEndsTheExchangeBeforeOrAfterTheStatus) {
    struct Case {
        const char* name;
        std::string sent;  // what the server sends before it falls silent
        bool status_received;
    };
    const Case cases[] = {
        {"silent host", "", false},
        {"stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server([&](const FakeRequest&) {
            return c.sent.empty() ? FakeReply{{}, true} : FakeReply{{{c.sent}}, true};
        });
        Request req;
        req.url = server.url("/");
        // The request sets no overall timeout of its own, so the stall limit is what should end
        // it. The 10 s bound further down leaves a slow machine plenty of room.
        req.stall_limit = 1s;
        const auto start = std::chrono::steady_clock::now();
        auto r = send(req);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::timeout);
        EXPECT_EQ(r.error().status_received, c.status_received);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST(HttpSend, BodiesHeldInMemoryHaveACap) {
    // The cap is inclusive: with a cap of 1000, a body of 1000 bytes passes and one of 1001 is
    // refused. The refusal names a small cap in bytes and the default one as 4 MiB.
    struct Case {
        size_t cap;  // 0: the default
        size_t size;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {1000, 1000, ""},
        {1000, 1001, "the reply is larger than 1000 bytes"},
        {0, kMaxReplyBytes, ""},
        {0, kMaxReplyBytes + 1, "the reply is larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cap) + " / " + std::to_string(c.size));
        const std::string body(c.size, 'b');
        FakeHttpServer server([&](const FakeRequest&) { return test::reply(200, body); });
        Request req;
        req.url = server.url("/");
        // For a zero in the table max_body is left untouched, so the client's default applies.
        if (c.cap) req.max_body = c.cap;
        auto r = send(req);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(r.value().body.size(), c.size);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, ErrorKind::too_large);
            EXPECT_EQ(r.error().text, c.refusal);
            EXPECT_TRUE(r.error().status_received);
            EXPECT_EQ(r.error().head.status, 200);
            // What fitted under the cap is kept, and nothing more.
            EXPECT_EQ(r.error().partial_body, body.substr(0, c.cap ? c.cap : kMaxReplyBytes));
        }
    }
}

TEST(HttpSend, CutOffBodyIsABodyError) {
    FakeHttpServer server([](const FakeRequest&) {
        // With the flag off the server closes after 3 of the 50 announced bytes. The client
        // therefore sees a broken body at once and reports ErrorKind::body, where an open
        // connection would lead to a time-out.
        return FakeReply{{{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\nabc"}}, false};
    });
    auto r = send(post(server.url("/"), "{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::body);
    EXPECT_TRUE(r.error().status_received);
    EXPECT_EQ(r.error().head.status, 401);
    EXPECT_EQ(r.error().partial_body, "abc");
}

TEST(HttpSend, ServerClosingWithoutReplyIsASendFailure) {
    // The connection is accepted and then closed without a byte, which makes this a send failure
    // and not a connect failure.
    FakeHttpServer server([](const FakeRequest&) { return FakeReply{}; });
    auto r = send(post(server.url("/x"), "{}"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::send);
    EXPECT_FALSE(r.error().status_received);
    EXPECT_EQ(r.error().text, "error sending request for url (" + server.url("/x") + ")");
}

// ---- time-outs of the operating system ------------------------------------------------------
//
// Each case runs in a child process with a network of its own, where the system gives up on an
// unanswered peer within seconds instead of minutes: the child reports the error kind it got.

bool set_loopback(bool up) {
    // The socket is only a handle for the interface ioctls; nothing is sent through it.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The current flags are read first, so that writing them back changes IFF_UP and leaves the
    // others as they were.
    bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (up) ifr.ifr_flags |= IFF_UP;
    else ifr.ifr_flags &= ~IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    ::close(s);
    return ok;
}

bool write_sysctl(const char* path, const char* value) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure, since the setting might then hold only part of the value.
    bool ok = ::write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
    ::close(fd);
    return ok;
}

// A listener on 127.0.0.1 with the given backlog; fills in the port.
int listen_loopback(int backlog, int& port) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind; getsockname
    // reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, backlog) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return l;
}

// This code shares the child's exit status with the ErrorKind numbers, so no ErrorKind may have
// the value 77: such a result would be taken for a skipped test.
constexpr int kNoPrivateNetwork = 77;

// Runs `body` (which returns the ErrorKind it met, or -1 for success) in the child.
std::optional<int> kind_in_private_network(const std::function<int()>& body) {
    // Namespace and sysctl changes stay in the child and vanish with it, so the test process keeps
    // its own network.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || !set_loopback(true)) ::_exit(kNoPrivateNetwork);
        ::_exit(body());
    }
    int status = 0;
    // A failed fork or a child killed by a signal gives no value. The callers assert on that, so a
    // crash fails the test instead of skipping it.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

// An exit status keeps 8 bits, so a child returning -1 would show up as 255 too. The kinds have to
// stay below 255 to be told apart from success.
int kind_of(const Outcome<Response>& r) { return r.ok() ? 255 : static_cast<int>(r.error().kind); }

TEST(HttpSystemTimeouts, AConnectionTheSystemGivesUpOnIsATimeout) {
    auto kind = kind_in_private_network([] {
        // One retry of the connection request, so the system gives up after about three seconds.
        if (!write_sysctl("/proc/sys/net/ipv4/tcp_syn_retries", "1")) return kNoPrivateNetwork;
        int port = 0;
        // With a backlog of 0 Linux still queues one finished connection. Nobody calls accept
        // here, so the connection made through `first` fills the queue.
        int l = listen_loopback(0, port);
        if (l < 0) return kNoPrivateNetwork;
        // A full accept queue: the system drops further connection requests unanswered.
        int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return kNoPrivateNetwork;
        Request r = post("http://127.0.0.1:" + std::to_string(port) + "/v1", "{}");
        // The client's own limit lies far above the time the system needs, about 1 s before the
        // retry and 2 s after it, so the system is the one to give up.
        r.timeout = 20s;
        return kind_of(send(r));
    });
    ASSERT_TRUE(kind.has_value());
    if (*kind == kNoPrivateNetwork) GTEST_SKIP() << "no private network namespace for this test";
    EXPECT_EQ(*kind, static_cast<int>(ErrorKind::timeout));
}

TEST(HttpSystemTimeouts, APeerThatStopsAnsweringMidRequestIsATimeout) {
    auto kind = kind_in_private_network([] {
        // Two retransmissions before the system gives up on the connection.
        if (!write_sysctl("/proc/sys/net/ipv4/tcp_retries2", "2")) return kNoPrivateNetwork;
        int port = 0;
        int l = listen_loopback(4, port);
        if (l < 0) return kNoPrivateNetwork;
        // The peer takes the connection and reads nothing; once the request has filled the
        // window, the network goes away, so the sender's probes are never answered.
        std::thread([l] {
            // The accepted socket is deliberately left open: closing it would answer the sender,
            // and the test needs a peer that stays silent.
            int c = ::accept(l, nullptr, nullptr);
            (void)c;
            // Gives the sender time to fill the buffers. Cutting the network earlier could hit the
            // connection attempt instead of the transfer.
            std::this_thread::sleep_for(1s);
            set_loopback(false);
        }).detach();
        // 32 << 20 is 33,554,432 bytes, far more than the socket buffers hold by default, so the
        // request cannot be finished while the peer reads nothing.
        Request r = post("http://127.0.0.1:" + std::to_string(port) + "/v1", std::string(32 << 20, 'x'));
        r.timeout = 20s;
        return kind_of(send(r));
    });
    ASSERT_TRUE(kind.has_value());
    if (*kind == kNoPrivateNetwork) GTEST_SKIP() << "no private network namespace for this test";
    EXPECT_EQ(*kind, static_cast<int>(ErrorKind::timeout));
}

TEST(HttpSend, RefusesBadRequestsBeforeSendingAnything) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, ""); });
    struct Case {
        const char* name;
        Request req;
    };
    Request lf = post(server.url("/"), "{}");
    // Sent as it is, this value would end its own line and add a second header, X-Injected, to the
    // request.
    lf.headers[0].value = "Bearer a\r\nX-Injected: 1";
    Request bad_name = post(server.url("/"), "{}");
    bad_name.headers.push_back({"Bad Name", "v"});
    // This URL and the file one below never name the test server; they are refused for the URL
    // itself, not for a header.
    Request relative = post("/api/auth/login", "{}");
    Request scheme = post("file:///etc/passwd", "");
    Request agent = post(server.url("/"), "{}");
    agent.user_agent = "a\nb";
    for (const auto& c : {Case{"line feed in a value", lf}, Case{"blank in a name", bad_name},
                          Case{"relative URL", relative}, Case{"file scheme", scheme},
                          Case{"user agent", agent}}) {
        SCOPED_TRACE(c.name);
        auto r = send(c.req);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_request);
        EXPECT_FALSE(r.error().status_received);
        // Cases that use the server's URL have a faulty header or user agent and get the builder
        // text. The others have a faulty URL and get the general text that quotes it.
        if (c.req.url.starts_with("http:"))
            EXPECT_TRUE(r.error().text.starts_with("builder error: invalid HTTP header ")) << r.error().text;
        else
            EXPECT_EQ(r.error().text, "error sending request for url (" + c.req.url + ")");
    }
    // Counted after the loop: a request that had slipped out before its check would show here.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpRedirects, SameHostRedirectKeepsKeysAndPostBecomesGetOn303) {
    FakeHttpServer server([](const FakeRequest& r) {
        if (r.target == "/old") return test::redirect(303, "/new");
        return test::reply(200, "landed");
    });
    Request req = post(server.url("/old"), "{}");
    // Being listed as sensitive must not cost the header its place as long as the redirect stays
    // on the same host.
    req.sensitive_headers = {"x-api-key"};
    req.headers.push_back({"x-api-key", "secret"});
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().body, "landed");
    // The response carries the address that finally answered, not the one first asked for.
    EXPECT_EQ(r.value().url, server.url("/new"));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // A 303 asks for the result to be fetched with GET, so the body goes, and with it the
    // Content-Type that described it; the credentials stay.
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_FALSE(reqs[1].header("Content-Type"));
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer k");
    EXPECT_EQ(reqs[1].header("x-api-key"), "secret");
}

TEST(HttpRedirects, TemporaryRedirectKeepsMethodAndBody) {
    FakeHttpServer server([](const FakeRequest& r) {
        // Unlike 303, a 307 requires the same method and body to be sent again.
        if (r.target == "/old") return test::redirect(307, "/new");
        return test::reply(200, "ok");
    });
    auto r = send(post(server.url("/old"), R"({"x":1})"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].body, R"({"x":1})");
}

TEST(HttpRedirects, RedirectToAnotherHostDropsCredentialHeaders) {
    FakeHttpServer other([](const FakeRequest&) { return test::reply(200, "elsewhere"); });
    // This server runs on the same machine, but its URL names the host as localhost and has
    // another port, so it counts as a different place.
    std::string target = "http://localhost:" + std::to_string(other.port()) + "/steal";
    FakeHttpServer server([&](const FakeRequest&) { return test::redirect(307, target); });
    Request req = post(server.url("/"), "{}");
    req.headers.push_back({"x-api-key", "secret"});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
    // Spelled differently from the header added above, so the match must ignore case.
    // Authorization is not listed and yet has to be dropped as well.
    req.sensitive_headers = {"X-Api-Key"};
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().body, "elsewhere");
    auto got = other.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].header("Authorization"));
    EXPECT_FALSE(got[0].header("x-api-key"));
    EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
    // Searching the raw head also finds the key if it had travelled under some other header name.
    EXPECT_EQ(got[0].raw_head.find("secret"), std::string::npos);
}

TEST(HttpRedirects, StopsAfterTenRedirects) {
    std::atomic<int> n{0};
    // Each redirect names a fresh path, /loop1, /loop2 and so on, so only the count can end the
    // chain, not the recognition of a repeated URL.
    FakeHttpServer server([&](const FakeRequest&) { return test::redirect(302, "/loop" + std::to_string(++n)); });
    Request req;
    req.url = server.url("/");
    auto r = send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::too_many_redirects);
    // The first request plus the ten redirects that were followed; the eleventh redirect is the
    // one that fails.
    EXPECT_EQ(server.request_count(), 11u);
}

TEST(HttpRedirects, RefusesOtherSchemesAndNoRedirectModeReturnsTheRedirect) {
    FakeHttpServer server([](const FakeRequest&) { return test::redirect(302, "file:///etc/passwd"); });
    Request req;
    req.url = server.url("/");
    auto r = send(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::redirect_refused);
    EXPECT_EQ(server.request_count(), 1u);

    // A limit of 0 means that redirects are not followed: the 302 comes back as an ordinary
    // response, and its file: target, refused a moment ago, no longer matters.
    req.max_redirects = 0;
    auto plain = send(req);
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    EXPECT_EQ(plain.value().status, 302);
}

TEST(HttpRedirects, NeverFromHttpsDownToHttp) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // A redirect may change host freely and may go from http up to https. Going from https down to
    // http is refused, as is a target with another scheme. The upper-case pair shows that schemes
    // compare without regard to case.
    for (const auto& c : {Case{"https://a.example/x", "http://a.example/y", false},
                          Case{"https://a.example/x", "https://b.example/y", true},
                          Case{"http://a.example/x", "https://a.example/y", true},
                          Case{"http://a.example/x", "http://b.example/y", true},
                          Case{"HTTPS://a.example/x", "HTTP://a.example/y", false},
                          Case{"https://a.example/x", "ftp://a.example/y", false},
                          Case{"http://a.example/x", "file:///etc/passwd", false}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(redirect_allowed(c.from, c.to), c.allowed);
    }
}

TEST(HttpStream, DeliversChunksInOrderAfterTheHead) {
    FakeHttpServer server([](const FakeRequest&) { return test::chunked_reply(200, {"one,", "two,", "three"}); });
    std::string got;
    int heads = 0;
    StreamOptions opt;
    opt.on_head = [&](const ResponseHead& h) {
        ++heads;
        EXPECT_EQ(h.status, 200);
        // An empty buffer at this point proves that the head is reported before the first piece of
        // the body.
        EXPECT_TRUE(got.empty());
        return true;
    };
    // Pieces are joined before comparing, so the test does not depend on how the transfer cuts the
    // body up.
    opt.on_chunk = [&](std::string_view c) {
        got.append(c);
        return true;
    };
    Request req;
    req.url = server.url("/file");
    req.user_agent = "ZIRV";
    auto r = stream(req, opt);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(got, "one,two,three");
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "ZIRV");
}

TEST(HttpStream, StoppingAtTheHeadIsNotAnErrorAndReadsNoBody) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(404, "missing page"); });
    StreamOptions opt;
    bool chunk = false;
    // Returning false here ends the transfer early but counts as success, so a caller can look at
    // the status and decline the body.
    opt.on_head = [](const ResponseHead&) { return false; };
    // The assignment is intended: it records that a piece arrived and returns true at the same
    // time.
    opt.on_chunk = [&](std::string_view) { return chunk = true; };
    Request req;
    req.url = server.url("/");
    auto r = stream(req, opt);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().status, 404);
    EXPECT_FALSE(chunk);
}

TEST(HttpStream, CallerStopIsAnAbortAfterTheStatus) {
    FakeHttpServer server([](const FakeRequest&) { return test::reply(200, "abcdef"); });
    StreamOptions opt;
    // Returning false from on_chunk, by contrast, makes the call fail with ErrorKind::aborted,
    // because part of the body had already been handed over.
    opt.on_chunk = [](std::string_view) { return false; };
    Request req;
    req.url = server.url("/");
    auto r = stream(req, opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::aborted);
    EXPECT_TRUE(r.error().status_received);
}

TEST(HttpStream, StalledTransferEndsWithATimeout) {
    FakeHttpServer server([](const FakeRequest&) {
        return FakeReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"}}, true};
    });
    StreamOptions opt;
    opt.stall_limit = 1s;
    std::string got;
    opt.on_chunk = [&](std::string_view c) {
        got.append(c);
        return true;
    };
    Request req;
    req.url = server.url("/");
    auto r = stream(req, opt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::timeout);
    EXPECT_TRUE(r.error().status_received);
    // The 10 bytes that arrived before the stall had already been passed to the caller, so a
    // failed stream can leave partial data behind.
    EXPECT_EQ(got, "0123456789");
}

TEST(HttpStatus, ReasonPhrases) {
    struct Case {
        int code;
        const char* text;
    };
    // The last two codes have no registered reason phrase, so the number is followed by a fixed
    // placeholder.
    for (const auto& c : {Case{401, "401 Unauthorized"}, Case{403, "403 Forbidden"}, Case{404, "404 Not Found"},
                          Case{429, "429 Too Many Requests"}, Case{500, "500 Internal Server Error"},
                          Case{502, "502 Bad Gateway"}, Case{503, "503 Service Unavailable"},
                          Case{529, "529 <unknown status code>"}, Case{299, "299 <unknown status code>"}}) {
        EXPECT_EQ(status_text(c.code), c.text);
    }
}

}  // namespace
}  // namespace zirv::net
