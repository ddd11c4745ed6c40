#pragma once

#include "base/error.hpp"
#include "net/rate_limit.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv::net {

// The pace an answer must keep once it has begun: at least `bytes_per_second` on average over
// each `window` of its body, or the exchange fails as too slow.
struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
};

// What a request gets when another server stands behind it (see with_fallback): this long to
// connect, to answer and between bytes, and the minimum rate.
struct FallbackLimits {
    std::chrono::milliseconds after{0};
    MinimumRate minimum_rate;
};

// The settings of one request's client. A new client is built for every request.
struct ClientOptions {
    std::string user_agent = "QuorvanePatcher/1.0";
    std::optional<std::chrono::milliseconds> connect_timeout; // TCP and TLS; none when absent
    std::optional<std::chrono::milliseconds> total_timeout;   // the whole exchange
    // An answer whose first byte does not arrive this long after the request starts fails as a
    // time-out; none when absent (the overall limit still applies).
    std::optional<std::chrono::milliseconds> first_byte_timeout;
    // Once the answer has begun, a body that brings no byte for this long fails as a time-out;
    // none when absent.
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::optional<MinimumRate> minimum_rate; // none when absent
    // The limits with_fallback applies; the program's own figures when absent (tests scale them
    // down).
    std::optional<FallbackLimits> fallback;
    std::chrono::seconds idle_connection_timeout{90};
    long max_redirects = 10;
    // PEM roots to trust instead of the built-in bundle. Only code (tests) can set it: the
    // program has no switch that widens what it trusts.
    std::optional<std::string> ca_bundle_pem;
    // Set by another thread to end the exchange early: it then fails (kind Other) with
    // k_cancelled_text, at once with libcurl, at the next piece of the body with WinHTTP.
    const std::atomic<bool>* cancel = nullptr;
    // Whether a whole body may come compressed (decoded before the caller sees it); off, every
    // request asks for the body as it is. A range always does.
    bool accept_compressed = true;
    // The cap the downloads sharing it keep to together (update::download_file applies it to what
    // it writes, whichever client fetches); none when absent.
    std::shared_ptr<RateLimit> rate_limit = {};
};

inline constexpr const char* k_cancelled_text = "The transfer was stopped";

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers; // sent in this order, after User-Agent and Accept
    std::string body;
};

// How a request failed.
struct HttpError {
    enum class Kind {
        Connect, // name resolution, TCP connect, TLS handshake, or the connect time-out
        Timeout, // the overall time-out, no answer in time, or a stall, once connected
        Slow,    // the body came slower than the minimum rate
        Send,    // sending the request or receiving the response head
        Body,    // receiving the body, after the response head arrived
        Other,   // anything else: an unusable URL, too many redirects
        Handler, // the caller's handler stopped the transfer with this error
    };
    Kind kind;
    Error error;

    // Whether the server, or the way to it, failed the exchange (not the caller, not the URL).
    bool server_side() const { return kind != Kind::Other && kind != Kind::Handler; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// Called once with the final status before any body byte; return false to skip the body.
using StatusHandler = std::function<Result<bool>(long status)>;

// The parts of the final response head that callers act on.
struct ResponseHead {
    long status = 0;
    std::optional<std::string> content_range; // "bytes 100-199/200", when the server sent one
    std::optional<std::string> date = {};     // the server's Date header, when it sent one
    std::optional<std::string> content_encoding = {}; // the body's encoding, when it has one
};
// As StatusHandler, with the head.
using HeadHandler = std::function<Result<bool>(const ResponseHead& head)>;
// Called for each piece of the body, in order.
using ChunkHandler = std::function<Result<>(std::span<const char> chunk)>;

// What the update and key logic need of the network: one exchange, its body streamed. The
// system's client (libcurl, or WinHTTP on Windows) is the real one; tests pass in a fake where
// a real server adds nothing.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends the request and streams the body to `on_chunk`; returns the final status.
    virtual HttpResult<long> send_streamed(const Request& request, const ClientOptions& options,
                                           const HeadHandler& on_head,
                                           const ChunkHandler& on_chunk) const = 0;
};

// The platform's client: libcurl, or WinHTTP in every Windows build.
const HttpClient& system_http_client();

// As HttpClient::send_streamed, for a caller that needs only the status.
HttpResult<long> send_streamed(const HttpClient& client, const Request& request,
                               const ClientOptions& options, const StatusHandler& on_status,
                               const ChunkHandler& on_chunk);

struct Response {
    long status = 0;
    std::string body;
    std::optional<std::string> date; // the server's Date header, when it sent one
};

// Sends the request and reads the whole body, which must not exceed `max_body` bytes.
HttpResult<Response> send(const HttpClient& client, const Request& request,
                          const ClientOptions& options, std::uint64_t max_body);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

bool is_success(long status);

struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

// A Content-Range header's value: "bytes FIRST-LAST/TOTAL", nothing else (no blanks, no "*").
std::optional<ContentRange> parse_content_range(std::string_view text);

// The limits on how an answer arrives (first byte, stall, minimum rate), as both clients apply
// them: told of every piece that arrives and asked now and then, it says when the exchange is to
// end and why.
class ArrivalWatch {
public:
    using Clock = std::chrono::steady_clock;

    ArrivalWatch(const ClientOptions& options, Clock::time_point start);
    // The answer's first byte arrived (or a redirect's answer ended and the next one is waited
    // for: `waiting` again).
    void answered(Clock::time_point now, bool waiting = false);
    // The body has brought `body_bytes` in all so far.
    void received(Clock::time_point now, std::uint64_t body_bytes);
    // The failure the limits call for at `now`, if any.
    std::optional<HttpError> check(Clock::time_point now);

private:
    std::optional<std::chrono::milliseconds> m_first_byte;
    std::optional<std::chrono::milliseconds> m_stall;
    std::optional<MinimumRate> m_rate;
    bool m_answered = false;
    Clock::time_point m_since; // the request's start, then the last byte
    Clock::time_point m_window_start;
    std::uint64_t m_bytes = 0;
    std::uint64_t m_window_bytes = 0;
};

// The Accept-Encoding a request sends, given the encodings the client decodes (`decoded`, as
// "gzip, zstd"): those for a whole body, "identity" for a request with a Range header or
// options that do not accept compressed bodies. A range
// of a compressed answer would count the encoded bytes, which cannot continue a part kept in its
// decoded form: a broken compressed download continues from the decoded bytes it kept, with a
// range of the file as it is.
std::string accept_encoding(const Request& request, const ClientOptions& options,
                            std::string_view decoded);

// The failure for an answer whose Content-Encoding (`encoding`, absent when it has none) is not
// one `accepted` (an Accept-Encoding value) named; none for no encoding or "identity".
std::optional<HttpError> unasked_encoding(std::string_view url, std::string_view accepted,
                                          std::optional<std::string_view> encoding);

// Whether a response with this status and a Location header is a redirect to follow.
bool is_followed_redirect(long status);

// The absolute URL a redirect's Location names, read against the URL that answered: absolute,
// scheme-relative ("//host/path"), absolute-path ("/path") or relative to the answering path's
// folder. The fragment of either is dropped. Any other scheme comes back as it is.
std::string resolve_location(std::string_view base_url, std::string_view location);

} // namespace qv::net
