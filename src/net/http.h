// The HTTP client shared by the AI clean-up, the account, bug reports and the downloads.
//
// Every call builds a fresh libcurl handle (no connection reuse between requests), verifies TLS
// against the system trust store (never switched off), and follows redirects itself so that it can
// refuse a step from https to http and strip credential headers when a redirect leaves the host.
// Failures say where they happened (before any status arrived, or while the body was read) so
// each caller can map them onto its own texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zirv::net {

inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;  // sent in this order, after Host and User-Agent
    std::string body;             // sent when not empty (or always for POST/PUT/PATCH)
    std::string user_agent;
    // Limit on the whole exchange (connect, TLS, send, wait, read the body, every redirect hop).
    std::optional<std::chrono::milliseconds> timeout;
    // The exchange ends with a timeout error when it stalls this long: no connection made, or
    // fewer than one byte a second arriving. Streamed transfers use StreamOptions::stall_limit.
    std::optional<std::chrono::seconds> stall_limit;
    // A body read into memory (send) larger than this ends the exchange with `too_large`: the
    // replies held whole are small ones, and a host must not be able to fill the memory.
    std::size_t max_body = kMaxReplyBytes;
    int max_redirects = 10;  // 0: redirects are returned as the response
    // Extra header names (case-insensitive) dropped when a redirect leads to another host, besides
    // Authorization, Cookie and Proxy-Authorization, which are always dropped then.
    std::vector<std::string> sensitive_headers;
};

// The final response's status line and headers.
struct ResponseHead {
    int status = 0;
    std::string reason;  // as the server sent it (may be empty, as in HTTP/2)
    std::vector<Header> headers;
    std::string url;  // the address that answered (after redirects)
    // Exact body size announced by the response (Content-Length), if any.
    std::optional<std::uint64_t> content_length;

    // First header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;  // raw bytes; no content decoding is asked for or applied
};

enum class ErrorKind {
    invalid_request,      // the client refused the URL, a header or the method before sending
    timeout,              // the whole-exchange limit (or the stall limit) ran out, or the system
                          // gave up on an unanswered connection or transfer
    connect,              // name lookup, TCP connect, proxy or TLS handshake (certificate) failed
    send,                 // any other failure before the final status arrived
    redirect_refused,     // a redirect to another scheme than http(s), or from https to http
    too_many_redirects,   // more than max_redirects redirects
    body,                 // the final status arrived, the body then failed
    aborted,              // a streaming callback asked to stop
    too_large,            // the body held in memory would exceed Request::max_body
};

struct Error {
    ErrorKind kind = ErrorKind::send;
    // True when the final response's status line and headers had arrived: then `head` is filled.
    bool status_received = false;
    ResponseHead head;
    // One-line description in the HTTP client's words: "error sending request for url (URL)"
    // for every failure before a status arrived (a refused URL and refused redirects included),
    // "error reading a body from connection" after it, "the reply is larger than N MiB" for a
    // body over the cap, and "builder error: invalid HTTP header value" / "... name" /
    // "... method" for a header or method the client refuses.
    std::string text;
    std::string detail;  // libcurl's own message, for logs
    std::string url;     // the address the failing step was sent to
    // send() only, once the status had arrived: the body bytes read before the failure (at most
    // Request::max_body), so that a caller can still say what an error reply began with.
    std::string partial_body;
};

template <class T>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// One request, the body read whole into memory.
Outcome<Response> send(const Request& request);

struct StreamOptions {
    // The transfer ends with a timeout error when fewer than one byte arrives in this long.
    std::optional<std::chrono::seconds> stall_limit = std::chrono::seconds(60);
    // Called once the final status and headers are known; return false to stop without reading
    // the body (the result is then that head, not an error).
    std::function<bool(const ResponseHead&)> on_head;
    // Called for each body chunk in order; return false to stop (error kind `aborted`).
    std::function<bool(std::string_view)> on_chunk;
};

// One request whose body goes to on_chunk as it arrives; returns the final head on success.
Outcome<ResponseHead> stream(const Request& request, const StreamOptions& options);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(int status);
// "404 Not Found", "529 <unknown status code>".
std::string status_text(int status);

// A redirect may go to http or https, but never from https down to http.
bool redirect_allowed(std::string_view from_url, std::string_view to_url);

// True when the text holds a byte that may not appear in a header value (control characters
// other than tab, and DEL).
bool has_control_chars(std::string_view value);

}  // namespace zirv::net
