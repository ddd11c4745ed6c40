/*
 * Holds the HTTP logic that needs no network library: status texts, arrival limits, redirect
 * targets, Content-Range parsing and the choice and check of encodings. The two send functions
 * work through the HttpClient passed in and add only a simpler handler or a collected body.
 * ArrivalWatch keeps state between calls: a client reports arrivals through answered() and
 * received() and polls check(), which turns a broken limit into an HttpError. The value
 * accept_encoding() picks is what unasked_encoding() compares with the answer's Content-Encoding.
 */
#include "net/http.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

#include <charconv>
#include <fmt/format.h>

namespace qv::net {

namespace {

// The standard reason phrases (IANA HTTP status code registry).
const char* reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 418:
        return "I'm a teapot";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Entity";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return nullptr;
    }
}

} // namespace

std::string status_text(long status) {
    const char* phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase != nullptr ? phrase : "<unknown status code>");
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Wraps the status handler in a head handler; its verdict on reading the body goes back to the
// client unchanged.
HttpResult<long> send_streamed(const HttpClient& client, const Request& request,
                               const ClientOptions& options, const StatusHandler& on_status,
                               const ChunkHandler& on_chunk) {
    return client.send_streamed(
        request, options, [&](const ResponseHead& head) { return on_status(head.status); },
        on_chunk);
}

// Counts the wait for the first byte from `start`. The rate window is left unset here, because
// answered() opens it and check() reads it only after that.
ArrivalWatch::ArrivalWatch(const ClientOptions& options, Clock::time_point start)
    : m_first_byte(options.first_byte_timeout), m_stall(options.stall_timeout),
      m_rate(options.minimum_rate), m_since(start) {
}

// Restarts both clocks at `now`. With `waiting` the watch returns to the first-byte limit, so each
// redirect hop gets that limit afresh; without it the stall and rate limits take over.
void ArrivalWatch::answered(Clock::time_point now, bool waiting) {
    m_answered = !waiting;
    m_since = now;
    m_window_start = now;
    m_window_bytes = m_bytes;
}

void ArrivalWatch::received(Clock::time_point now, std::uint64_t body_bytes) {
    // Covers a client that reports body bytes without calling answered() first. It runs before
    // m_bytes changes, so this first piece counts towards the first rate window.
    if (!m_answered)
        answered(now);
    if (body_bytes > m_bytes)
        m_since = now;
    m_bytes = body_bytes;
}

// Before the answer only the first-byte limit applies, afterwards only stall and rate. A time
// limit reached exactly already fails. Being a poll, it notices a breach no sooner than the next
// call.
std::optional<HttpError> ArrivalWatch::check(Clock::time_point now) {
    // Keeps fractions, so a limit of 1500 ms reads as 1.5 s in the message.
    auto seconds = [](std::chrono::milliseconds limit) {
        return std::chrono::duration<double>(limit).count();
    };
    if (!m_answered) {
        if (m_first_byte && now - m_since >= *m_first_byte)
            return HttpError{
                HttpError::Kind::Timeout,
                Error(fmt::format("No answer came within {} s", seconds(*m_first_byte)))};
        return std::nullopt;
    }
    // Checked ahead of the rate, so a body that stops altogether is reported as Timeout, not Slow,
    // when both limits are broken.
    if (m_stall && now - m_since >= *m_stall)
        return HttpError{HttpError::Kind::Timeout,
                         Error(fmt::format("No data arrived for {} s", seconds(*m_stall)))};
    if (m_rate && now - m_window_start >= m_rate->window) {
        // Checks come at irregular moments, so the bytes are measured against the time that really
        // passed. At 4096 bytes per second with a 15 s window, a check after 16 s needs 65536
        // bytes; exactly that many pass.
        std::chrono::duration<double> window = now - m_window_start;
        std::uint64_t brought = m_bytes - m_window_bytes;
        if (static_cast<double>(brought) <
            static_cast<double>(m_rate->bytes_per_second) * window.count())
            return HttpError{HttpError::Kind::Slow,
                             Error(fmt::format("The server sent {} bytes in {:.1f} s, slower than "
                                               "the {} bytes per second asked of it",
                                               brought, window.count(), m_rate->bytes_per_second))};
        // Windows follow one another without overlap: a fast stretch earns no credit for the next
        // window.
        m_window_start = now;
        m_window_bytes = m_bytes;
    }
    return std::nullopt;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

std::string_view without_fragment(std::string_view url) {
    return url.substr(0, url.find('#'));
}

// Whether the URL starts with a scheme ("https:", "mailto:"): letters, digits, "+", "-", "."
// after a first letter, then a colon.
bool has_scheme(std::string_view url) {
    auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (url.empty() || !is_letter(url[0]))
        return false;
    for (char c : url.substr(1)) {
        if (c == ':')
            return true;
        // A "/" or "?" before the colon means the colon belongs to a path or query, as in "a/b:c".
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return false;
    }
    return false;
}

} // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
    constexpr std::string_view unit = "bytes ";
    if (!text.starts_with(unit))
        return std::nullopt;
    text.remove_prefix(unit.size());
    ContentRange range;
    // Reads one number and the character that must follow it, or the end of the text when `then`
    // is empty, and cuts both off. "bytes 100-199/200" gives 100 up to "-", 199 up to "/", then
    // 200 at the end. A sign, a blank or a number beyond 64 bits fails.
    auto number = [&](std::uint64_t& value, std::optional<char> then) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end == text.data())
            return false;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (!then)
            return text.empty();
        if (text.empty() || text.front() != *then)
            return false;
        text.remove_prefix(1);
        return true;
    };
    if (!number(range.first, '-') || !number(range.last, '/') || !number(range.total, {}))
        return std::nullopt;
    return range;
}

std::string resolve_location(std::string_view base_url, std::string_view location) {
    location = without_fragment(location);
    base_url = without_fragment(base_url);
    if (has_scheme(location))
        return std::string(location);
    std::size_t scheme_end = base_url.find("://");
    if (scheme_end == std::string_view::npos)
        return std::string(location);
    // The + 1 keeps the scheme's colon; the location brings its own slashes.
    if (location.starts_with("//"))
        return std::string(base_url.substr(0, scheme_end + 1)) + std::string(location);
    std::size_t path_start = base_url.find('/', scheme_end + 3);
    std::string_view origin = base_url.substr(0, path_start);
    if (location.starts_with("/"))
        return std::string(origin) + std::string(location);
    std::string_view path =
        path_start == std::string_view::npos ? "/" : base_url.substr(path_start);
    // The query is cut first, or a slash inside it would be taken for a folder: "/a/b?x=/c" with
    // the location "d" gives "/a/d".
    path = path.substr(0, path.find('?'));
    return std::string(origin) + std::string(path.substr(0, path.rfind('/') + 1)) +
           std::string(location);
}

std::string accept_encoding(const Request& request, const ClientOptions& options,
                            std::string_view decoded) {
    if (!options.accept_compressed)
        return "identity";
    for (const auto& [name, value] : request.headers) {
        if (equals_ignore_ascii_case(name, "Range"))
            return "identity";
    }
    return std::string(decoded);
}

std::optional<HttpError> unasked_encoding(std::string_view url, std::string_view accepted,
                                          std::optional<std::string_view> encoding) {
    std::string_view used = trim_blanks(encoding.value_or(""));
    if (used.empty() || equals_ignore_ascii_case(used, "identity"))
        return std::nullopt;
    // Compares with one listed name at a time: for "zstd, gzip" and an answer in "gzip", the first
    // round misses and the second matches. A Content-Encoding that lists two encodings matches no
    // single name and so is refused.
    for (std::string_view rest = accepted; !rest.empty();) {
        std::size_t comma = rest.find(',');
        std::string_view name = trim_blanks(rest.substr(0, comma));
        if (name != "identity" && equals_ignore_ascii_case(name, used))
            return std::nullopt;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // Kind Send makes server_side() true, so the failure is laid on the server, not on the caller
    // or the URL.
    return HttpError{HttpError::Kind::Send,
                     Error(fmt::format("The server sent {} with Content-Encoding \"{}\", which "
                                       "was not asked for (Accept-Encoding: {}); the server or a "
                                       "proxy before it must send the file as it is",
                                       url, escape_control_characters(used), accepted))};
}

// Collects the body in memory. An error status such as 404 is still a Response, with its body;
// only a failed exchange or an oversized body gives an HttpError, and whatever had arrived by then
// is dropped.
HttpResult<Response> send(const HttpClient& client, const Request& request,
                          const ClientOptions& options, std::uint64_t max_body) {
    Response response;
    auto status = client.send_streamed(
        request, options,
        [&](const ResponseHead& head) -> Result<bool> {
            response.date = head.date;
            return true;
        },
        [&](std::span<const char> chunk) -> Result<> {
            // Tested before the append, so the body never grows past the cap; a body of exactly
            // `max_body` bytes is accepted.
            if (response.body.size() + chunk.size() > max_body)
                return fail("response body is larger than {} bytes", max_body);
            response.body.append(chunk.data(), chunk.size());
            return {};
        });
    if (!status)
        return std::unexpected(status.error());
    response.status = *status;
    return response;
}

} // namespace qv::net
