#include "base/hex.hpp"
#include "net/ca_bundle.hpp"
#include "net/http.hpp"

#include <algorithm>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <sys/socket.h>

namespace qv::net {

namespace {

// curl_global_init has to come before other use of libcurl and may not be thread-safe, so
// call_once makes simultaneous first requests wait for a single set-up.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    CURL* handle = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    std::optional<ArrivalWatch> watch;
    std::uint64_t body_bytes = 0;
    bool status_seen = false;
    bool skip_body = false;
    std::optional<Error> handler_error;
    std::optional<HttpError> watch_failure;    // the limit that ended the exchange
    std::string accepted;                      // the Accept-Encoding sent
    std::optional<HttpError> encoding_refused; // an answer encoded in a way not asked for
    int receive_buffer = 0;                    // SO_RCVBUF of a capped download's socket
};

// The encodings this libcurl decodes, best first: zstd only where it was built with it.
std::string_view decoded_encodings() {
    static const bool zstd =
        (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ZSTD) != 0;
    return zstd ? "zstd, gzip" : "gzip";
}

// The final answer's Content-Encoding must be one the request asked for: libcurl would pass
// anything else on as it came (or decode one it was never asked for).
bool encoding_acceptable(Transfer& transfer) {
    curl_header* encoding = nullptr;
    std::optional<std::string_view> value;
    if (curl_easy_header(transfer.handle, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) ==
        CURLHE_OK)
        value = encoding->value;
    char* url = nullptr; // the URL that answered, after any redirect
    curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &url);
    transfer.encoding_refused =
        unasked_encoding(url != nullptr ? url : "", transfer.accepted, value);
    return !transfer.encoding_refused;
}

// A capped download takes its bytes in slowly: its socket's small receive buffer holds the
// sender to that pace as well.
int set_receive_buffer(void* user, curl_socket_t socket, curlsocktype purpose) {
    const auto& transfer = *static_cast<const Transfer*>(user);
    if (purpose == CURLSOCKTYPE_IPCXN)
        (void)setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &transfer.receive_buffer,
                         sizeof(transfer.receive_buffer));
    return CURL_SOCKOPT_OK;
}

// Tells the caller the final status once, before the first body byte.
bool report_status(Transfer& transfer) {
    if (transfer.status_seen)
        return !transfer.skip_body;
    transfer.status_seen = true;
    ResponseHead head;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &head.status);
    curl_header* range = nullptr;
    if (curl_easy_header(transfer.handle, "Content-Range", 0, CURLH_HEADER, -1, &range) ==
        CURLHE_OK)
        head.content_range = range->value;
    curl_header* date = nullptr;
    if (curl_easy_header(transfer.handle, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK)
        head.date = date->value;
    curl_header* encoding = nullptr;
    if (curl_easy_header(transfer.handle, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) ==
        CURLHE_OK)
        head.content_encoding = encoding->value;
    auto keep = (*transfer.on_head)(head);
    if (!keep) {
        transfer.handler_error = keep.error();
        transfer.skip_body = true;
    } else {
        transfer.skip_body = !*keep;
    }
    return !transfer.skip_body;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (!report_status(transfer))
        return CURL_WRITEFUNC_ERROR;
    transfer.body_bytes += length;
    transfer.watch->received(ArrivalWatch::Clock::now(), transfer.body_bytes);
    auto written = (*transfer.on_chunk)(std::span<const char>(data, length));
    if (!written) {
        transfer.handler_error = written.error();
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// These times stay 0 until their step is done. On https, a connect time of 20000 microseconds with
// a TLS time of 0 means the handshake had not finished, so the result is false; on plain http the
// connect time alone decides.
bool connection_established(CURL* handle, const std::string& url) {
    curl_off_t connected = 0;
    curl_off_t tls_done = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
    char* scheme = nullptr;
    curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme);
    // The scheme is accepted in either case, and the request's URL decides when libcurl reports
    // none.
    bool tls = scheme != nullptr
                   ? std::strcmp(scheme, "HTTPS") == 0 || std::strcmp(scheme, "https") == 0
                   : url.starts_with("https:");
    return connected > 0 && (!tls || tls_done > 0);
}

HttpError::Kind classify(CURLcode code, CURL* handle, const std::string& url, bool head_received) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
        // A TLS handshake that hangs counts as a failure to connect.
        if (!connection_established(handle, url))
            return HttpError::Kind::Connect;
        return HttpError::Kind::Timeout;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        // These errors can strike on either side of the response head, so the code alone cannot
        // tell Send from Body.
        return head_received ? HttpError::Kind::Body : HttpError::Kind::Send;
    default:
        return HttpError::Kind::Other;
    }
}

// Each response's status line starts its answer; a redirect's end starts the wait for the next.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    auto now = ArrivalWatch::Clock::now();
    if (line.starts_with("HTTP/")) {
        transfer.watch->answered(now);
    } else if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (is_followed_redirect(status))
            transfer.watch->answered(now, true);
        else if (status >= 200 && !encoding_acceptable(transfer))
            return 0; // ends the exchange before a byte of the body
    }
    return size * count;
}

// libcurl calls this about once a second and with every piece of data, even while none arrives:
// the caller's cancel and the limits on how the answer arrives are applied here.
int check_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.cancel != nullptr && transfer.cancel->load())
        return 1;
    transfer.watch_failure = transfer.watch->check(ArrivalWatch::Clock::now());
    return transfer.watch_failure ? 1 : 0;
}

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void set_options(CURL* handle, const Request& request, const ClientOptions& options,
                 curl_slist* headers, char* error_buffer, Transfer& transfer) {
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    // libcurl decodes only what it asked for itself; a range asks for the identity, sent as a
    // header of its own.
    if (transfer.accepted != "identity")
        curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, transfer.accepted.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Large bodies arrive in pieces of up to this size: one read from the socket per piece
    // (libcurl's default of 16 KiB costs a read and a poll per 16 KiB, most of a fast download).
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    if (options.rate_limit) {
        transfer.receive_buffer =
            static_cast<int>(capped_receive_buffer(options.rate_limit->bytes_per_second()));
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, set_receive_buffer);
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &transfer);
    }
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never from https down to http: a 307/308 would resend a signed body in clear.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                     starts_with_ignore_ascii_case(request.url, "https://") ? "https"
                                                                            : "http,https");
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(options.idle_connection_timeout.count()));
    if (options.connect_timeout)
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout->count()));
    if (options.total_timeout)
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options.total_timeout->count()));
    // Not libcurl's low-speed limit: it counts the wait for the answer as a stall.
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, check_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);

    // Trust the compiled-in roots (or the caller's) and nothing else: no system bundle or path.
    std::string_view roots =
        options.ca_bundle_pem ? std::string_view(*options.ca_bundle_pem) : built_in_ca_bundle();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);

    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

class CurlClient final : public HttpClient {
public:
    HttpResult<long> send_streamed(const Request& request, const ClientOptions& options,
                                   const HeadHandler& on_head,
                                   const ChunkHandler& on_chunk) const override;
};

} // namespace

// Created on first use, which C++ makes thread-safe for a local static, and shared by all callers
// because it holds no state.
const HttpClient& system_http_client() {
    static const CurlClient client;
    return client;
}

// One exchange through libcurl's easy interface.
HttpResult<long> CurlClient::send_streamed(const Request& request, const ClientOptions& options,
                                           const HeadHandler& on_head,
                                           const ChunkHandler& on_chunk) const {
    init_curl_once();
    Handle handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle)
        return std::unexpected(
            HttpError{HttpError::Kind::Other, Error("cannot create an HTTP client")});

    std::string accepted = accept_encoding(request, options, decoded_encodings());
    HeaderList headers(curl_slist_append(nullptr, "Accept: */*"), curl_slist_free_all);
    if (accepted == "identity")
        headers.reset(curl_slist_append(headers.release(), "Accept-Encoding: identity"));
    for (const auto& [name, value] : request.headers)
        headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    // No "Expect: 100-continue" round trip before a POST body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.handle = handle.get();
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.cancel = options.cancel;
    transfer.accepted = std::move(accepted);
    transfer.watch.emplace(options, ArrivalWatch::Clock::now());
    set_options(handle.get(), request, options, headers.get(), error_buffer, transfer);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(handle.get());
    if (transfer.encoding_refused)
        return std::unexpected(*transfer.encoding_refused);
    if (transfer.handler_error)
        return std::unexpected(HttpError{HttpError::Kind::Handler, *transfer.handler_error});
    if (code == CURLE_WRITE_ERROR && transfer.skip_body)
        code = CURLE_OK; // we stopped reading a body we did not want
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.watch_failure) {
        // A TLS handshake that hangs counts as a failure to connect.
        if (!connection_established(handle.get(), request.url))
            transfer.watch_failure->kind = HttpError::Kind::Connect;
        return std::unexpected(*transfer.watch_failure);
    }
    if (code != CURLE_OK) {
        std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        if (code == CURLE_UNSUPPORTED_PROTOCOL &&
            starts_with_ignore_ascii_case(request.url, "https://"))
            text = "Refused a redirect from https to plain http";
        if (code == CURLE_ABORTED_BY_CALLBACK)
            text = k_cancelled_text;
        long status = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
        return std::unexpected(
            HttpError{classify(code, handle.get(), request.url, status != 0), Error(text)});
    }
    report_status(transfer); // a response without a body
    if (transfer.handler_error)
        return std::unexpected(HttpError{HttpError::Kind::Handler, *transfer.handler_error});
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

} // namespace qv::net
