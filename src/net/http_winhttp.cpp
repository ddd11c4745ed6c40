// The HTTP client on Windows: WinHTTP, with the system's proxy settings, and server certificates
// checked against the program's own root authorities only (never the Windows store).
#include "net/http.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "net/ca_bundle.hpp"
#include "net/gzip_decoder.hpp"
#include "net/winhttp_trust.hpp"
#include "platform/unique_handle.hpp"
#include "platform/win32_text.hpp"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <windows.h>
// after windows.h, which they need
#include <wincrypt.h>
#include <winhttp.h>

namespace qv::net {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

struct InternetTraits {
    using Handle = HINTERNET;
    static Handle invalid() { return nullptr; }
    static void close(Handle handle) { ::WinHttpCloseHandle(handle); }
};
// A session, connection or request handle, closed once by its one owner.
using InternetHandle = platform::UniqueHandle<InternetTraits>;

std::string winhttp_error_text(DWORD code) {
    wchar_t* text = nullptr;
    HMODULE module = ::GetModuleHandleW(L"winhttp.dll");
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0) |
                  FORMAT_MESSAGE_FROM_SYSTEM;
    DWORD length =
        ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? narrow(std::wstring_view(text, length))
                                     : "WinHTTP error " + std::to_string(code);
    if (text != nullptr)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message;
}

using Clock = std::chrono::steady_clock;

// What one exchange has reached, as WinHTTP's callback reports it.
struct ExchangeState {
    bool connected = false;    // TCP connection made
    bool request_sent = false; // TLS done, the request went out
    bool rejected = false;     // the certificate was refused and the request closed
    HCERTSTORE roots = nullptr;
    bool tls = false;
    std::wstring host; // the name the certificate must carry
};

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    auto* progress = reinterpret_cast<ExchangeState*>(context);
    if (progress == nullptr)
        return;
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
        progress->connected = true;
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        // Checked before a byte of the request leaves: an untrusted server never sees it.
        if (progress->tls && !certificate_trusted(request, progress->roots, progress->host)) {
            progress->rejected = true;
            ::WinHttpCloseHandle(request);
            return;
        }
        progress->request_sent = true;
    }
}

std::optional<std::wstring> location_header(HINTERNET request) {
    DWORD size = 0;
    ::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                          WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return std::nullopt;
    std::wstring location(size / sizeof(wchar_t), L'\0');
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                               location.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    location.resize(size / sizeof(wchar_t));
    return location;
}

HttpError failure(HttpError::Kind kind, std::string text) {
    return {kind, Error(std::move(text))};
}

HttpError classify(DWORD code, const ExchangeState& progress, bool head_received) {
    if (progress.rejected)
        return failure(HttpError::Kind::Connect, "the server's certificate is not trusted");
    std::string text = winhttp_error_text(code);
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return failure(HttpError::Kind::Connect, text);
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT: // what Wine's WinHTTP reports
        return failure(progress.request_sent ? HttpError::Kind::Timeout : HttpError::Kind::Connect,
                       text);
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_HEADER_NOT_FOUND:
        if (!progress.connected)
            return failure(HttpError::Kind::Connect, text);
        return failure(head_received ? HttpError::Kind::Body : HttpError::Kind::Send, text);
    default:
        return failure(HttpError::Kind::Other, text);
    }
}

struct ParsedUrl {
    std::string text;
    std::wstring host, path;
    INTERNET_PORT port = 0;
    bool tls = false;
};

std::optional<ParsedUrl> parse_url(const std::string& url) {
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(wide.c_str(), 0, 0, &parts))
        return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return std::nullopt;
    ParsedUrl parsed;
    parsed.text = url;
    parsed.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    parsed.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    parsed.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (parsed.path.empty())
        parsed.path = L"/";
    parsed.port = parts.nPort;
    parsed.tls = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return parsed;
}

int milliseconds(const std::optional<std::chrono::milliseconds>& timeout) {
    return timeout ? static_cast<int>(timeout->count()) : 0; // 0: no time-out
}

// One request to one URL. WinHTTP's own redirect handling is off: every hop is an exchange of
// its own, so each server's certificate is checked against the name in the URL that reached
// it, and a step down from https to http is refused before it is taken.
class Exchange {
public:
    Exchange(HCERTSTORE roots, const ParsedUrl& url) {
        m_progress.roots = roots;
        m_progress.tls = url.tls;
        m_progress.host = url.host;
    }
    ~Exchange() {
        if (m_progress.rejected) // closed by the callback already
            m_request.release();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sends the request and reads the response head, which must arrive before `deadline`;
    // returns the status.
    HttpResult<DWORD> send(HINTERNET session, const ParsedUrl& url, const std::string& method,
                           const std::wstring& headers, const std::string& body,
                           Clock::time_point deadline,
                           std::optional<std::chrono::milliseconds> first_byte) {
        m_connection.reset(::WinHttpConnect(session, url.host.c_str(), url.port, 0));
        if (!m_connection.valid())
            return std::unexpected(
                failure(HttpError::Kind::Other, winhttp_error_text(::GetLastError())));
        m_request.reset(::WinHttpOpenRequest(
            m_connection.get(), widen(method).c_str(), url.path.c_str(), nullptr,
            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, url.tls ? WINHTTP_FLAG_SECURE : 0));
        if (!m_request.valid())
            return std::unexpected(
                failure(HttpError::Kind::Other, winhttp_error_text(::GetLastError())));
        configure(url.tls);
        // Not only the wait for the response head: Wine's WinHTTP bounds the TLS handshake by
        // this time-out alone.
        std::optional<std::chrono::milliseconds> wait = first_byte;
        if (deadline != Clock::time_point::max()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            wait = wait ? std::min(*wait, left) : left;
        }
        if (wait) {
            DWORD left = static_cast<DWORD>(std::max<std::int64_t>(1, wait->count()));
            ::WinHttpSetOption(m_request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left,
                               sizeof(left));
        }
        BOOL sent = ::WinHttpSendRequest(
            m_request.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
            static_cast<DWORD>(body.size()), 0);
        if (!sent || !::WinHttpReceiveResponse(m_request.get(), nullptr))
            return std::unexpected(classify(::GetLastError(), m_progress, false));
        DWORD status = 0;
        DWORD size = sizeof(status);
        ::WinHttpQueryHeaders(
            m_request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
        return status;
    }

    HINTERNET request() const { return m_request.get(); }
    const ExchangeState& progress() const { return m_progress; }

private:
    void configure(bool tls) {
        DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
        ::WinHttpSetOption(m_request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects,
                           sizeof(no_redirects));
        // WinHTTP's own check would consult the Windows store; ours runs before the request
        // is sent.
        DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                         SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                         SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
        if (tls)
            ::WinHttpSetOption(m_request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &security,
                               sizeof(security));
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&m_progress);
        ::WinHttpSetOption(m_request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context,
                           sizeof(context));
        ::WinHttpSetStatusCallback(
            m_request.get(), on_status,
            WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
    }

    InternetHandle m_connection;
    InternetHandle m_request;
    ExchangeState m_progress;
};

// The URL a redirect answer points to, if it is one to follow.
std::optional<std::string> redirect_target(const Exchange& exchange, const ParsedUrl& url,
                                           DWORD status) {
    if (!is_followed_redirect(status))
        return std::nullopt;
    auto location = location_header(exchange.request());
    if (!location)
        return std::nullopt;
    return resolve_location(url.text, narrow(*location));
}

// A short header (Content-Range, Date), if the response has it.
std::optional<std::string> short_header(HINTERNET request, DWORD which) {
    wchar_t text[256] = {};
    DWORD size = sizeof(text);
    if (!::WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                               WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    return narrow(std::wstring_view(text, size / sizeof(wchar_t)));
}

// The Content-Length the server announced, if any.
std::optional<std::uint64_t> announced_length(HINTERNET request) {
    wchar_t text[32] = {};
    DWORD size = sizeof(text);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                               text, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    std::string digits = narrow(std::wstring_view(text, size / sizeof(wchar_t)));
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return length;
}

// How long the next read of the body may wait: what is left of the exchange's time, and no more
// than the stall limit; nullopt when the exchange's time is up.
std::optional<DWORD> read_wait(const ClientOptions& options, Clock::time_point deadline) {
    std::optional<std::chrono::milliseconds> wait = options.stall_timeout;
    if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        wait = wait ? std::min(*wait, left) : left;
    }
    return wait ? static_cast<DWORD>(std::max<std::int64_t>(1, wait->count())) : 0;
}

// The encodings this client decodes: gzip, with its own decoder. WinHTTP's decompression option
// is missing before Windows 8.1 and does nothing under Wine, and the body it decodes hides the
// encoded length the announced Content-Length is checked against.
constexpr std::string_view k_decoded_encodings = "gzip";

// Hands the body to `on_chunk` as it came or, gzip-encoded, decoded; tells the caller's own
// failures apart from a damaged body.
class BodyHandler {
public:
    BodyHandler(const ChunkHandler& on_chunk, bool gzip) : m_on_chunk(on_chunk) {
        if (gzip)
            m_decoder.emplace();
    }
    std::expected<void, HttpError> take(std::span<const char> piece) {
        if (!m_decoder) {
            auto handled = m_on_chunk(piece);
            if (!handled)
                return std::unexpected(HttpError{HttpError::Kind::Handler, handled.error()});
            return {};
        }
        std::optional<Error> handler_error;
        auto decoded = m_decoder->feed(piece, [&](std::span<const char> chunk) -> Result<> {
            auto handled = m_on_chunk(chunk);
            if (!handled)
                handler_error = handled.error();
            return handled;
        });
        if (handler_error)
            return std::unexpected(HttpError{HttpError::Kind::Handler, *handler_error});
        if (!decoded)
            return std::unexpected(HttpError{HttpError::Kind::Body, decoded.error()});
        return {};
    }
    // Whether what arrived is a whole body: a compressed one ends with its stream.
    bool complete() const { return !m_decoder || m_decoder->finished(); }

private:
    const ChunkHandler& m_on_chunk;
    std::optional<GzipDecoder> m_decoder;
};

// WinHTTP bounds each read of the body by itself only; the exchange's overall time limit, the
// stall limit and the minimum rate are applied here, read by read.
HttpResult<long> stream_body(const Exchange& exchange, const ClientOptions& options,
                             Clock::time_point deadline, BodyHandler& body) {
    ArrivalWatch watch(options, Clock::now());
    watch.answered(Clock::now());
    // A connection closed early ends the body without an error from every WinHTTP (Wine's):
    // a body shorter than announced is a failure, never a complete answer.
    std::optional<std::uint64_t> announced = announced_length(exchange.request());
    std::uint64_t received = 0;
    std::vector<char> buffer(256 * 1024); // as the curl client's pieces
    while (true) {
        if (options.cancel != nullptr && options.cancel->load())
            return std::unexpected(failure(HttpError::Kind::Other, k_cancelled_text));
        std::optional<DWORD> wait = read_wait(options, deadline);
        if (!wait)
            return std::unexpected(failure(
                HttpError::Kind::Timeout,
                fmt::format("The exchange took longer than its {} s",
                            std::chrono::duration<double>(*options.total_timeout).count())));
        ::WinHttpSetOption(exchange.request(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &*wait,
                           sizeof(*wait));
        // What has arrived, waited for first: a read of a whole buffer may wait for the buffer to
        // fill (Wine's does), which a slow body could stretch far past every limit.
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(exchange.request(), &available))
            return std::unexpected(classify(::GetLastError(), exchange.progress(), true));
        DWORD read = 0;
        if (available > 0 &&
            !::WinHttpReadData(exchange.request(), buffer.data(),
                               std::min(available, static_cast<DWORD>(buffer.size())), &read))
            return std::unexpected(classify(::GetLastError(), exchange.progress(), true));
        if (read == 0) {
            if (announced && received < *announced)
                return std::unexpected(
                    failure(HttpError::Kind::Body,
                            fmt::format("The connection closed after {} of the {} bytes announced",
                                        received, *announced)));
            if (!body.complete())
                return std::unexpected(failure(
                    HttpError::Kind::Body,
                    fmt::format("The connection closed after {} bytes, before the end of the "
                                "compressed body",
                                received)));
            return 0;
        }
        received += read;
        watch.received(Clock::now(), received);
        if (auto too_slow = watch.check(Clock::now()))
            return std::unexpected(*too_slow);
        QV_TRY(body.take(std::span<const char>(buffer.data(), read)));
    }
}

// The URL a redirect leads to, once it is known to be one to take.
HttpResult<ParsedUrl> next_hop(const ParsedUrl& from, const std::string& target, long redirects,
                               long max_redirects) {
    if (redirects == max_redirects)
        return std::unexpected(failure(
            HttpError::Kind::Other, fmt::format("Maximum ({}) redirects followed", max_redirects)));
    auto next = parse_url(target);
    if (!next)
        return std::unexpected(
            failure(HttpError::Kind::Other, "The server redirected to an unusable URL: " + target));
    if (from.tls && !next->tls) // a 307/308 would resend a signed body in clear
        return std::unexpected(
            failure(HttpError::Kind::Other, "Refused a redirect from https to plain http"));
    return *next;
}

InternetHandle open_session(const ClientOptions& options) {
    InternetHandle session(::WinHttpOpen(widen(options.user_agent).c_str(),
                                         WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.valid()) // older systems: the proxy configured for WinHTTP
        session.reset(::WinHttpOpen(widen(options.user_agent).c_str(),
                                    WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (session.valid()) {
        int connect_ms = milliseconds(options.connect_timeout);
        int total_ms = milliseconds(options.total_timeout);
        ::WinHttpSetTimeouts(session.get(), connect_ms, connect_ms, total_ms, total_ms);
    }
    return session;
}

class WinHttpClient final : public HttpClient {
public:
    HttpResult<long> send_streamed(const Request& request, const ClientOptions& options,
                                   const HeadHandler& on_head,
                                   const ChunkHandler& on_chunk) const override;
};

} // namespace

const HttpClient& system_http_client() {
    static const WinHttpClient client;
    return client;
}

// One exchange through WinHTTP.
HttpResult<long> WinHttpClient::send_streamed(const Request& request, const ClientOptions& options,
                                              const HeadHandler& on_head,
                                              const ChunkHandler& on_chunk) const {
    auto url = parse_url(request.url);
    if (!url)
        return std::unexpected(
            failure(HttpError::Kind::Other, "URL is not a valid http(s) URL: " + request.url));
    auto deadline =
        options.total_timeout ? Clock::now() + *options.total_timeout : Clock::time_point::max();
    InternetHandle session = open_session(options);
    if (!session.valid())
        return std::unexpected(
            failure(HttpError::Kind::Other, winhttp_error_text(::GetLastError())));

    static HCERTSTORE built_in_roots = trusted_roots(built_in_ca_bundle());
    RootStore test_roots(options.ca_bundle_pem ? trusted_roots(*options.ca_bundle_pem) : nullptr);
    HCERTSTORE roots = test_roots.valid() ? test_roots.get() : built_in_roots;

    std::string accepted = accept_encoding(request, options, k_decoded_encodings);
    std::wstring headers = L"Accept: */*\r\nAccept-Encoding: " + widen(accepted) + L"\r\n";
    for (const auto& [name, value] : request.headers)
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    std::string method = request.method;
    std::string body = request.body;
    for (long redirects = 0;; ++redirects) {
        Exchange exchange(roots, *url);
        auto status = exchange.send(session.get(), *url, method, headers, body, deadline,
                                    options.first_byte_timeout);
        if (!status)
            return std::unexpected(status.error());
        auto target = redirect_target(exchange, *url, *status);
        if (target) {
            auto next = next_hop(*url, *target, redirects, options.max_redirects);
            if (!next)
                return std::unexpected(next.error());
            if (*status != 307 && *status != 308 && method == "POST") {
                method = "GET"; // what browsers and curl do on 301, 302 and 303
                body.clear();
            }
            url = std::move(*next);
            continue;
        }
        auto encoding = short_header(exchange.request(), WINHTTP_QUERY_CONTENT_ENCODING);
        if (auto refused = unasked_encoding(url->text, accepted, encoding))
            return std::unexpected(*refused);
        auto keep =
            on_head(ResponseHead{static_cast<long>(*status),
                                 short_header(exchange.request(), WINHTTP_QUERY_CONTENT_RANGE),
                                 short_header(exchange.request(), WINHTTP_QUERY_DATE), encoding});
        if (!keep)
            return std::unexpected(HttpError{HttpError::Kind::Handler, keep.error()});
        if (*keep) {
            BodyHandler body(on_chunk,
                             encoding && equals_ignore_ascii_case(trim_blanks(*encoding), "gzip"));
            auto streamed = stream_body(exchange, options, deadline, body);
            if (!streamed)
                return std::unexpected(streamed.error());
        }
        return static_cast<long>(*status);
    }
}

} // namespace qv::net
