#pragma once

#include "net/http.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

// What the fake answers to one request.
struct FakeReply {
    explicit FakeReply(long status_code = 200, std::string body_bytes = {})
        : status(status_code), body(std::move(body_bytes)) {}
    // An exchange that fails before any response, as `kind`.
    static FakeReply failure(net::HttpError::Kind kind, const std::string& text);

    long status;
    std::string body;
    std::optional<std::string> content_range;
    std::optional<std::string> date; // the Date header
    // The body's encoding as the server named it; `body` is what the client decoded.
    std::optional<std::string> content_encoding;
    // The connection breaks after this many body bytes (a Body error), when set.
    std::optional<std::size_t> cut_after;
    // The exchange fails with this before any response (a refused connection, a time-out).
    std::optional<net::HttpError> error;
    // The bytes per second the server sends at, when set: under the request's minimum rate, the
    // exchange fails as the system's clients fail it (Slow), after what one window brought.
    std::optional<std::uint64_t> pace;
};

// An HTTP client that answers in-process, from a handler per URL, the way the system's client
// reports what a server did: the body in 64 KiB pieces, a stop by the caller's handlers, a cut.
// A URL without a handler cannot be reached (a Connect error). Safe to use from several threads.
class FakeHttpClient final : public net::HttpClient {
public:
    using Handler = std::function<FakeReply(const net::Request&)>;

    void on(const std::string& url, Handler handler);

    net::HttpResult<long> send_streamed(const net::Request& request,
                                        const net::ClientOptions& options,
                                        const net::HeadHandler& on_head,
                                        const net::ChunkHandler& on_chunk) const override;

    // Every request so far, in order, with the User-Agent and Accept headers the client adds.
    std::vector<net::Request> requests() const;
    // The body bytes handed to the callers so far.
    std::uint64_t bytes_sent() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_handlers;
    mutable std::vector<net::Request> m_requests;
    mutable std::uint64_t m_bytes_sent = 0;
};

// `content` as a static file host serves it: whole, or from byte N on for "Range: bytes=N-", or
// bytes N to M for "bytes=N-M" (206 with its Content-Range; 416 when N is past the end).
FakeReply file_reply(const net::Request& request, const std::string& content);

// The value of a request's header (names compared ASCII case-insensitively), or "".
std::string header_value(const net::Request& request, std::string_view name);

} // namespace qv::test
