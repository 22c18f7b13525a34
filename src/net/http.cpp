/*
 * Sends HTTP requests through libcurl and follows redirects itself, one fresh easy handle per hop.
 * Both public entry points, send and stream, go through run, which checks the request, then loops:
 * it sets the options, performs the transfer and judges the outcome. During a transfer the two
 * callbacks share a Hop: on_header_line builds the head and decides whether the hop is a redirect,
 * and on_body collects or forwards the bytes that follow a final head. The Hop's flags tell run
 * why a transfer stopped, so they are examined before curl's own result code.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

namespace zirv::net {
namespace {

// Runs before the first easy handle is made. Otherwise curl_easy_init would initialise the library
// by itself, which is not thread-safe with every libcurl build.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The casts matter: tolower is undefined for a negative char, which a byte from 0x80 up is where
// char is signed.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Also strips CR and LF at the end, since libcurl hands over header lines with their line ending.
// A line of only "\r\n" thus becomes empty, which is how on_header_line finds the end of a head.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Scheme and host are kept in lowercase, so they can be compared directly.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// Parses an absolute URL; empty scheme when it is not one.
UrlParts parse_url(const std::string& url) {
    UrlParts parts;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    // Accepting unsupported schemes here lets run tell a foreign scheme, which it reports as not
    // allowed, from a text that is no absolute URL at all.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return parts;
    // curl_url_get allocates the text it returns, so it is copied and then released with
    // curl_free. A missing part gives an empty string.
    auto get = [&](CURLUPart what, unsigned flags) {
        char* p = nullptr;
        std::string out;
        if (curl_url_get(u.get(), what, &p, flags) == CURLUE_OK && p) out = p;
        curl_free(p);
        return out;
    };
    parts.scheme = lower(get(CURLUPART_SCHEME, 0));
    parts.host = lower(get(CURLUPART_HOST, 0));
    parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
}

// Only whole multiples are shortened: 2097152 gives "2 MiB", but 1572864 gives "1572864 bytes".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// For failures before a usable head. Where a head did arrive, run adds status_received and the
// head itself.
Error make_error(ErrorKind kind, std::string url, std::string text, std::string detail = {}) {
    Error e;
    e.kind = kind;
    e.url = std::move(url);
    e.text = std::move(text);
    e.detail = std::move(detail);
    return e;
}

std::string sending_text(const std::string& url) {
    return "error sending request for url (" + url + ")";
}

// Used only when no final head arrived. Name lookup, proxy, connection and TLS failures all count
// as connect; whatever is not listed becomes send.
ErrorKind classify(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
        return ErrorKind::connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ErrorKind::invalid_request;
    default:
        return ErrorKind::send;
    }
}

// The system gave up on the connection or a read for want of an answer (a connect whose SYNs
// were never answered, a keep-alive that found the peer gone): a timeout like our own limits,
// although libcurl files it under its connection or receive errors.
bool system_timed_out(CURL* curl) {
    long os_error = 0;
    return curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error == ETIMEDOUT;
}

// Other 3xx codes, such as 304, are delivered to the caller as ordinary responses.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one hop (one curl_easy_perform).
struct Hop {
    const StreamOptions* stream = nullptr;  // null: collect the body
    bool follow = false;                    // redirects are followed
    CURL* curl = nullptr;

    // Holds the most recent head block; each new status line resets it.
    ResponseHead head;
    // True between a status line and the blank line that ends its headers.
    bool in_block = false;
    // Set only for a head that is delivered to the caller, not for an interim response or a
    // followed redirect. on_body relies on this to drop their bytes.
    bool head_done = false;
    bool redirect = false;
    // The two stop flags and too_large record that a callback ended the transfer on purpose, which
    // curl itself reports only as a write error.
    bool stopped_at_head = false;
    bool stopped_in_body = false;
    bool too_large = false;
    std::size_t max_body = 0;
    std::string body;
};

// Gives a length only when it can be relied on. Transfer-Encoding overrides it, and a value that
// is empty, overflowing or not purely digits voids it. Repeated headers must agree: 10 and 10
// gives 10, 10 and 12 gives none.
std::optional<std::uint64_t> parse_length(const std::vector<Header>& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& h : headers) {
        if (iequals(h.name, "Transfer-Encoding")) return std::nullopt;
        if (iequals(h.name, "Content-Length")) {
            std::uint64_t v = 0;
            auto s = h.value;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
            if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
            if (length && *length != v) return std::nullopt;
            length = v;
        }
    }
    return length;
}

// Called by libcurl once per header line, including the status line and the blank line. Returning
// anything but the line's length aborts the transfer.
size_t on_header_line(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (hop->head_done) return len;  // trailers
    if (line.starts_with("HTTP/")) {
        // One transfer can bring several heads, for example a 103 followed by a 200. Starting
        // afresh keeps the interim headers out of the final head.
        hop->head = ResponseHead{};
        hop->in_block = true;
        // "HTTP/1.1 200 OK"
        auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
        rest = trim_ows(rest);
        int status = 0;
        // For "200 OK" the parse stops at the blank, so p marks where the reason begins. A line
        // without a number leaves the status at 0.
        auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
        (void)ec;
        hop->head.status = status;
        std::string_view reason(p, rest.data() + rest.size() - p);
        hop->head.reason = std::string(trim_ows(reason));
        return len;
    }
    if (!hop->in_block) return len;
    if (trim_ows(line).empty()) {
        hop->in_block = false;
        if (hop->head.status >= 100 && hop->head.status < 200) return len;  // interim response
        bool has_location = hop->head.header("Location").has_value();
        // Without a Location there is nowhere to go, so such a redirect is delivered as the final
        // response. The same happens when following is turned off.
        if (hop->follow && is_followed_redirect(hop->head.status) && has_location) {
            hop->redirect = true;
            return len;
        }
        // The length must be set before on_head runs, because that callback receives this head.
        hop->head.content_length = parse_length(hop->head.headers);
        hop->head_done = true;
        if (hop->stream && hop->stream->on_head && !hop->stream->on_head(hop->head)) {
            hop->stopped_at_head = true;
            return 0;  // makes curl stop
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    hop->head.headers.push_back(
        {std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
    return len;
}

// Streaming passes each piece on and keeps nothing; otherwise the pieces gather in hop->body up to
// max_body.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const size_t len = size * n;
    if (!hop->head_done) return len;  // a redirect's body
    if (hop->stream) {
        if (hop->stream->on_chunk && !hop->stream->on_chunk(std::string_view(data, len))) {
            hop->stopped_in_body = true;
            return 0;
        }
        return len;
    }
    // body.size() never exceeds max_body, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, a piece of 5 is over the limit: 2 bytes are added and the transfer stops. A body
    // of exactly 10 bytes passes.
    if (len > hop->max_body - hop->body.size()) {
        // What fits stays: a caller may still show how the reply began.
        hop->body.append(data, hop->max_body - hop->body.size());
        hop->too_large = true;
        return 0;
    }
    hop->body.append(data, len);
    return len;
}

bool header_is(const std::string& name, const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (iequals(n, name)) return true;
    return false;
}

// Runs the request with its redirects. `stream` null collects the body into the result.
Outcome<Response> run(const Request& request, const StreamOptions* stream) {
    global_init();
    using clock = std::chrono::steady_clock;
    // Taken once, before the loop, because the request's timeout covers all hops together.
    const auto start = clock::now();

    // The client refuses what it cannot send safely before anything goes out.
    if (has_control_chars(request.user_agent))
        return make_error(ErrorKind::invalid_request, request.url, "builder error: invalid HTTP header value");
    // libcurl takes each header as one text line, so a line break or a colon in the wrong place
    // would change which headers are sent.
    for (const auto& h : request.headers) {
        if (h.name.empty() || has_control_chars(h.name) || h.name.find(':') != std::string::npos ||
            h.name.find(' ') != std::string::npos)
            return make_error(ErrorKind::invalid_request, request.url, "builder error: invalid HTTP header name");
        if (has_control_chars(h.value))
            return make_error(ErrorKind::invalid_request, request.url, "builder error: invalid HTTP header value");
    }
    // An empty method passes this loop and becomes GET below.
    for (char c : request.method)
        if (!std::isupper(static_cast<unsigned char>(c)))
            return make_error(ErrorKind::invalid_request, request.url, "builder error: invalid HTTP method");
    {
        auto parts = parse_url(request.url);
        // A URL that cannot be sent at all is described like any request that could not be sent.
        if (parts.scheme.empty())
            return make_error(ErrorKind::invalid_request, request.url, sending_text(request.url),
                              "builder error: relative URL without a base");
        if (parts.scheme != "http" && parts.scheme != "https")
            return make_error(ErrorKind::invalid_request, request.url, sending_text(request.url),
                              "builder error: URL scheme is not allowed");
    }

    // Working copies: redirects may change the address, method, body and headers, while the
    // caller's request stays as it was.
    std::string url = request.url;
    std::string method = request.method.empty() ? "GET" : request.method;
    std::string body = request.body;
    std::vector<Header> headers = request.headers;
    int redirects = 0;

    for (;;) {
        // A new handle for each hop, so no option of the previous one carries over, such as the
        // body of a POST that has become a GET.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return make_error(ErrorKind::send, url, sending_text(url), "curl_easy_init failed");
        CURL* c = curl.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        Hop hop;
        hop.stream = stream;
        // With max_redirects at 0 a redirect response is returned as it is, not treated as an
        // error.
        hop.follow = request.max_redirects > 0;
        hop.curl = c;
        hop.max_body = request.max_body;

        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its timeouts, which would not suit a program with
        // several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // The loop below follows redirects instead, so that each target can be checked and headers
        // dropped before anything is sent there.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        // Otherwise a proxy's reply to CONNECT would reach on_header_line, and its 200 would be
        // taken for the final head.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        if (!request.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());

        if (request.timeout) {
            // Each hop gets what is left: of 10 s with 4 s used, 6000 ms. A remainder below one
            // millisecond truncates to 0, which curl would read as no limit, so it already counts
            // as timed out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*request.timeout - (clock::now() - start));
            if (left.count() <= 0) {
                Error e = make_error(ErrorKind::timeout, url, sending_text(url), "operation timed out");
                return e;
            }
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        // When streaming, only the stream's own limit applies and the request's is not consulted.
        // It bounds the connection phase, and afterwards ends a transfer that stays below 1 byte
        // per second for that many seconds.
        if (auto stall = stream ? stream->stall_limit : request.stall_limit) {
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stall->count()));
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall->count()));
        }

        if (method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (method != "GET" && method != "HEAD") {
            // The explicit size lets the body contain NUL bytes. libcurl does not copy the data,
            // so `body` must stay unchanged until the transfer is over; it is cleared only after
            // that.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        }

        struct curl_slist* list = nullptr;
        for (const auto& h : headers) {
            // libcurl takes "Name:" as an order to remove a header; "Name;" is its form for
            // sending one with an empty value.
            std::string line = h.name + (h.value.empty() ? ";" : ": " + h.value);
            list = curl_slist_append(list, line.c_str());
        }
        list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
        if (method != "GET" && method != "HEAD" &&
            std::none_of(headers.begin(), headers.end(), [](const Header& h) { return iequals(h.name, "Content-Type"); }))
            list = curl_slist_append(list, "Content-Type:");  // no form type the caller did not ask for
        // libcurl uses the list without copying it, so the guard frees it only at the end of this
        // hop.
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list_guard(list, curl_slist_free_all);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        CURLcode rc = curl_easy_perform(c);

        // The flags come before rc, because a callback that returns 0 makes curl report a failure.
        // Stopping at the head is a success for the caller, with an empty body.
        if (hop.stopped_at_head) {
            Response r;
            static_cast<ResponseHead&>(r) = hop.head;
            r.url = url;
            return r;
        }
        if (hop.too_large) {
            Error e = make_error(ErrorKind::too_large, url,
                                 "the reply is larger than " + size_text(request.max_body),
                                 "reply body over the cap");
            e.status_received = true;
            e.head = hop.head;
            e.head.url = url;
            e.partial_body = std::move(hop.body);
            return e;
        }
        // Unlike a stop at the head, a stop in the body is reported as an error, with the head
        // attached.
        if (hop.stopped_in_body) {
            Error e = make_error(ErrorKind::aborted, url, "error reading a body from connection", "stopped by the caller");
            e.status_received = true;
            e.head = hop.head;
            e.head.url = url;
            return e;
        }
        if (rc != CURLE_OK) {
            // The error buffer usually says more than the general text for the code, but curl may
            // leave it empty.
            std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            // After a final head the failure concerns the body, and the bytes collected so far go
            // along with the error. When streaming there are none, as on_chunk already had them. A
            // failure while a followed redirect's body arrives counts as a sending error, since
            // head_done is not set then.
            if (hop.head_done) {
                ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT || system_timed_out(c) ? ErrorKind::timeout : ErrorKind::body;
                Error e = make_error(kind, url, "error reading a body from connection", detail);
                e.status_received = true;
                e.head = hop.head;
                e.head.url = url;
                e.partial_body = std::move(hop.body);
                return e;
            }
            ErrorKind kind = system_timed_out(c) ? ErrorKind::timeout : classify(rc);
            return make_error(kind, url, sending_text(url), detail);
        }
        if (!hop.redirect) {
            if (!hop.head_done)
                return make_error(ErrorKind::send, url, sending_text(url), "no response");
            Response r;
            static_cast<ResponseHead&>(r) = hop.head;
            r.url = url;
            r.body = std::move(hop.body);
            return r;
        }

        // A redirect to follow.
        char* next_raw = nullptr;
        // curl works out the absolute address from Location even though it does not follow it. The
        // text belongs to the handle, so it is copied before this hop ends.
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next_raw);
        std::string next = next_raw ? next_raw : "";
        // Counted before the comparison: with a maximum of 3, the fourth redirect fails.
        if (++redirects > request.max_redirects)
            return make_error(ErrorKind::too_many_redirects, url, sending_text(url), "too many redirects");
        auto from = parse_url(url);
        auto to = parse_url(next);
        if (next.empty() || !redirect_allowed(url, next))
            return make_error(ErrorKind::redirect_refused, url, sending_text(url),
                              "redirect refused: " + (next.empty() ? std::string("invalid Location") : next));
        // Compares with the hop just made, not with the first address. Ports count too, so going
        // from http to https on one host (80 to 443) also drops the credentials. Dropped headers
        // do not come back if a later redirect returns to the first host.
        if (from.host != to.host || from.port != to.port) {
            std::vector<std::string> drop = {"Authorization", "Cookie", "Proxy-Authorization"};
            drop.insert(drop.end(), request.sensitive_headers.begin(), request.sensitive_headers.end());
            std::erase_if(headers, [&](const Header& h) { return header_is(h.name, drop); });
        }
        const int status = hop.head.status;
        // 303 turns every method but HEAD into GET; 301 and 302 do so only for POST, so a PUT
        // stays a PUT with its body. 307 and 308 repeat the request unchanged.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            body.clear();
            // With the body gone, headers that describe it would be wrong.
            std::erase_if(headers, [](const Header& h) {
                return iequals(h.name, "Content-Type") || iequals(h.name, "Content-Length") ||
                       iequals(h.name, "Content-Encoding") || iequals(h.name, "Transfer-Encoding");
            });
        }
        url = next;
    }
}

}  // namespace

// Ignores case and returns the first match; later headers of the same name are found only by
// walking `headers`.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return h.value;
    return std::nullopt;
}

Outcome<Response> send(const Request& request) { return run(request, nullptr); }

// Returns only the head part, since the body went to on_chunk. A caller that stops in on_head gets
// the head as a success; one that stops in on_chunk gets an aborted error.
Outcome<ResponseHead> stream(const Request& request, const StreamOptions& options) {
    auto r = run(request, &options);
    if (!r) return r.error();
    return static_cast<ResponseHead&>(r.value());
}

// Allows http to https but not the reverse, and no target outside these two schemes. An address
// that does not parse has an empty scheme and is refused as a target.
bool redirect_allowed(std::string_view from_url, std::string_view to_url) {
    auto from = parse_url(std::string(from_url));
    auto to = parse_url(std::string(to_url));
    if (to.scheme != "http" && to.scheme != "https") return false;
    return !(from.scheme == "https" && to.scheme == "http");
}

// Tab is allowed, as header values may contain it. Reading the bytes as unsigned keeps UTF-8 text,
// whose bytes start at 0x80, from looking like values below 0x20.
bool has_control_chars(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

// A fixed table, independent of the reason the server sent, which is kept in ResponseHead::reason.
// The views refer to string literals and stay valid for the whole run.
std::string_view reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
// code>".
std::string status_text(int status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace zirv::net
