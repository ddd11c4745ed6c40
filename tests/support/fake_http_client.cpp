/*
 * Answers HTTP requests in-process: send_streamed() records the request, finds the handler for its
 * exact URL and plays the reply back through the caller's head and chunk handlers. Breaks, slow
 * servers and refusals by the caller come out as the matching error kinds. One mutex guards the
 * handlers, the recorded requests and the byte count, and it is never held while a handler or
 * callback runs. file_reply() and header_value() help handlers to act like a file host.
 */
#include "support/fake_http_client.hpp"

#include "base/hex.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <span>

namespace qv::test {

namespace {

constexpr std::size_t k_piece = 64 * 1024;

} // namespace

FakeReply FakeReply::failure(net::HttpError::Kind kind, const std::string& text) {
    FakeReply reply;
    reply.error = net::HttpError{kind, Error(text)};
    return reply;
}

void FakeHttpClient::on(const std::string& url, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[url] = std::move(handler);
}

net::HttpResult<long> FakeHttpClient::send_streamed(const net::Request& request,
                                                    const net::ClientOptions& options,
                                                    const net::HeadHandler& on_head,
                                                    const net::ChunkHandler& on_chunk) const {
    // The request as the system's clients send it: User-Agent and Accept first.
    net::Request sent = request;
    sent.headers.insert(sent.headers.begin(),
                        {{"User-Agent", options.user_agent},
                         {"Accept", "*/*"},
                         {"Accept-Encoding", net::accept_encoding(request, options, "gzip")}});
    Handler handler;
    {
        // The handler is copied out under the lock and called after it is released, so it may use
        // this client itself without a deadlock.
        std::lock_guard lock(m_mutex);
        m_requests.push_back(sent);
        auto found = m_handlers.find(sent.url);
        if (found != m_handlers.end())
            handler = found->second;
    }
    if (!handler)
        return std::unexpected(
            net::HttpError{net::HttpError::Kind::Connect, Error("no server answers " + sent.url)});
    FakeReply reply = handler(sent);
    if (reply.error)
        return std::unexpected(*reply.error);

    auto keep = on_head(
        net::ResponseHead{reply.status, reply.content_range, reply.date, reply.content_encoding});
    if (!keep)
        return std::unexpected(net::HttpError{net::HttpError::Kind::Handler, keep.error()});
    // The caller wants no body: the exchange still succeeds with its status, and no bytes are
    // counted.
    if (!*keep)
        return reply.status;
    std::size_t end = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
    bool too_slow =
        reply.pace && options.minimum_rate && *reply.pace < options.minimum_rate->bytes_per_second;
    if (too_slow) {
        auto window = std::chrono::duration<double>(options.minimum_rate->window).count();
        // A slow server delivers what fits in one window: at 1000 bytes per second and a window of
        // 2 seconds, at most 2000 bytes.
        end = std::min(end, static_cast<std::size_t>(static_cast<double>(*reply.pace) * window));
    }
    for (std::size_t sent = 0; sent < end;) {
        std::size_t piece = std::min(k_piece, end - sent);
        {
            // Counted before the callback runs, so a piece that the caller refuses is still
            // included.
            std::lock_guard lock(m_mutex);
            m_bytes_sent += piece;
        }
        auto taken = on_chunk(std::span<const char>(reply.body.data() + sent, piece));
        if (!taken)
            return std::unexpected(net::HttpError{net::HttpError::Kind::Handler, taken.error()});
        sent += piece;
    }
    // Tested before the cut, so a reply that is both slow and cut counts as Slow. A slow body that
    // fits in one window arrives whole and succeeds.
    if (too_slow && end < reply.body.size())
        return std::unexpected(
            net::HttpError{net::HttpError::Kind::Slow, Error("under the minimum rate")});
    if (end < reply.body.size())
        return std::unexpected(
            net::HttpError{net::HttpError::Kind::Body, Error("Transferred a partial file")});
    return reply.status;
}

std::vector<net::Request> FakeHttpClient::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::uint64_t FakeHttpClient::bytes_sent() const {
    std::lock_guard lock(m_mutex);
    return m_bytes_sent;
}

FakeReply file_reply(const net::Request& request, const std::string& content) {
    std::string range = header_value(request, "Range");
    std::size_t dash = range.find('-');
    // Without a usable Range header the whole content is sent with 200.
    if (!range.starts_with("bytes=") || dash == std::string::npos)
        return FakeReply(200, content);
    // std::stoull stops at the dash, so "2-4" gives 2.
    std::size_t first = std::stoull(range.substr(6));
    // Also covers empty content, where no first byte exists, and keeps the subtraction below from
    // wrapping.
    if (first >= content.size())
        return FakeReply(416);
    // Both ends are inclusive: for 5 bytes, "bytes=2-" gives 3 bytes and "bytes 2-4/5". An end
    // past the content is lowered to its last byte.
    std::size_t last = content.size() - 1;
    if (dash + 1 < range.size())
        last = std::min(last, static_cast<std::size_t>(std::stoull(range.substr(dash + 1))));
    FakeReply rest(206, content.substr(first, last - first + 1));
    rest.content_range = fmt::format("bytes {}-{}/{}", first, last, content.size());
    return rest;
}

std::string header_value(const net::Request& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (equals_ignore_ascii_case(key, name))
            return value;
    }
    return "";
}

} // namespace qv::test
