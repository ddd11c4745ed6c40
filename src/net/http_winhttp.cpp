// The HTTP client on Windows: WinHTTP, with the system's proxy settings, and server certificates
// checked against the program's own root authorities only (never the Windows store).
#include "net/http.hpp"

#include "net/ca_bundle.hpp"
#include "platform/win32_text.hpp"

#include <chrono>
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

struct InternetHandle {
    HINTERNET handle = nullptr;
    ~InternetHandle() {
        if (handle != nullptr)
            ::WinHttpCloseHandle(handle);
    }
};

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

// The roots the program trusts, as a certificate store, built once.
HCERTSTORE trusted_roots(std::string_view pem_bundle) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view end = "-----END CERTIFICATE-----";
    for (std::size_t at = pem_bundle.find(begin); at != std::string_view::npos;
         at = pem_bundle.find(begin, at + 1)) {
        std::size_t stop = pem_bundle.find(end, at);
        if (stop == std::string_view::npos)
            break;
        std::string pem(pem_bundle.substr(at, stop + end.size() - at));
        DWORD size = 0;
        if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                    nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size,
                                   nullptr, nullptr))
            ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                               CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
    return store;
}

// Whether the server's certificate chains to one of `roots` and names `host`.
bool certificate_trusted(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
        certificate == nullptr)
        return false;
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots;
    HCERTCHAINENGINE engine = nullptr;
    bool trusted = false;
    if (::CertCreateCertificateChainEngine(&config, &engine)) {
        CERT_CHAIN_PARA parameters{};
        parameters.cbSize = sizeof(parameters);
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        if (::CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore,
                                      &parameters, 0, nullptr, &chain)) {
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
            ssl.cbSize = sizeof(ssl);
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof(policy);
            policy.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof(status);
            trusted = ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy,
                                                         &status) &&
                      status.dwError == 0;
            ::CertFreeCertificateChain(chain);
        }
        ::CertFreeCertificateChainEngine(engine);
    }
    ::CertFreeCertificateContext(certificate);
    return trusted;
}

struct Progress {
    bool connected = false;    // TCP connection made
    bool request_sent = false; // TLS done, the request went out
    bool rejected = false;     // the certificate was refused and the request closed
    HCERTSTORE roots = nullptr;
    // The first URL's scheme and host, for when the current one cannot be read.
    bool first_tls = false;
    std::wstring first_host;
};

// The scheme and host the request is about to be sent to: after a redirect they are the new
// URL's, and the certificate must name that host, not the first one.
struct Destination {
    bool tls = false;
    std::wstring host;
};

std::optional<Destination> current_destination(HINTERNET request) {
    std::wstring url(4096, L'\0');
    DWORD size = static_cast<DWORD>(url.size() * sizeof(wchar_t));
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &size))
        return std::nullopt;
    url.resize(::wcsnlen(url.data(), url.size()));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts))
        return std::nullopt;
    return Destination{parts.nScheme == INTERNET_SCHEME_HTTPS,
                       std::wstring(parts.lpszHostName, parts.dwHostNameLength)};
}

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
    auto* progress = reinterpret_cast<Progress*>(context);
    if (progress == nullptr)
        return;
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
        progress->connected = true;
    } else if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
        // Checked before a byte of the request leaves: an untrusted server never sees it.
        Destination destination = current_destination(request).value_or(
            Destination{progress->first_tls, progress->first_host});
        if (destination.tls && !certificate_trusted(request, progress->roots, destination.host)) {
            progress->rejected = true;
            ::WinHttpCloseHandle(request);
            return;
        }
        progress->request_sent = true;
    }
}

bool redirects_to_plain_http(HINTERNET request) {
    wchar_t location[2048] = {};
    DWORD size = sizeof(location);
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                               location, &size, WINHTTP_NO_HEADER_INDEX))
        return false;
    std::wstring_view target(location, size / sizeof(wchar_t));
    return target.size() >= 7 && ::_wcsnicmp(target.data(), L"http://", 7) == 0;
}

HttpError failure(HttpError::Kind kind, std::string text) {
    return {kind, Error(std::move(text))};
}

HttpError classify(DWORD code, const Progress& progress, bool head_received) {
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

} // namespace

HttpResult<long> send_streamed(const Request& request, const ClientOptions& options,
                               const StatusHandler& on_status_code, const ChunkHandler& on_chunk) {
    auto url = parse_url(request.url);
    if (!url)
        return std::unexpected(
            failure(HttpError::Kind::Other, "URL is not a valid http(s) URL: " + request.url));
    auto deadline = options.total_timeout
                        ? std::chrono::steady_clock::now() + *options.total_timeout
                        : std::chrono::steady_clock::time_point::max();

    InternetHandle session{::WinHttpOpen(widen(options.user_agent).c_str(),
                                         WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0)};
    if (session.handle == nullptr) // older systems: the proxy configured for WinHTTP
        session.handle =
            ::WinHttpOpen(widen(options.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session.handle == nullptr)
        return std::unexpected(
            failure(HttpError::Kind::Other, winhttp_error_text(::GetLastError())));
    int connect_ms = milliseconds(options.connect_timeout);
    int total_ms = milliseconds(options.total_timeout);
    ::WinHttpSetTimeouts(session.handle, connect_ms, connect_ms, total_ms, total_ms);

    InternetHandle connection{::WinHttpConnect(session.handle, url->host.c_str(), url->port, 0)};
    if (connection.handle == nullptr)
        return std::unexpected(
            failure(HttpError::Kind::Other, winhttp_error_text(::GetLastError())));
    HINTERNET handle = ::WinHttpOpenRequest(
        connection.handle, widen(request.method).c_str(), url->path.c_str(), nullptr,
        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, url->tls ? WINHTTP_FLAG_SECURE : 0);
    if (handle == nullptr)
        return std::unexpected(
            failure(HttpError::Kind::Other, winhttp_error_text(::GetLastError())));
    InternetHandle request_handle{handle};

    static HCERTSTORE built_in_roots = trusted_roots(built_in_ca_bundle());
    HCERTSTORE test_roots = options.ca_bundle_pem ? trusted_roots(*options.ca_bundle_pem) : nullptr;
    Progress progress;
    progress.roots = test_roots != nullptr ? test_roots : built_in_roots;
    progress.first_tls = url->tls;
    progress.first_host = url->host;

    DWORD redirects = static_cast<DWORD>(options.max_redirects);
    ::WinHttpSetOption(handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                       sizeof(redirects));
    // Never from https down to http (a 307/308 would resend a signed body in clear): WinHTTP
    // then hands the redirect answer itself back, which is refused below.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    ::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    // WinHTTP's own check would consult the Windows store; ours runs before the request is sent.
    DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                     SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    if (url->tls)
        ::WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof(security));
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
    ::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    ::WinHttpSetStatusCallback(
        handle, on_status,
        WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER | WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

    std::wstring headers = L"Accept: */*\r\n";
    for (const auto& [name, value] : request.headers)
        headers += widen(name) + L": " + widen(value) + L"\r\n";
    auto cleanup_roots = [&] {
        if (test_roots != nullptr)
            ::CertCloseStore(test_roots, 0);
    };
    BOOL sent = ::WinHttpSendRequest(handle, headers.c_str(), static_cast<DWORD>(headers.size()),
                                     const_cast<char*>(request.body.data()),
                                     static_cast<DWORD>(request.body.size()),
                                     static_cast<DWORD>(request.body.size()), 0);
    if (!sent || !::WinHttpReceiveResponse(handle, nullptr)) {
        DWORD code = ::GetLastError();
        if (progress.rejected)
            request_handle.handle = nullptr; // closed by the callback
        cleanup_roots();
        return std::unexpected(classify(code, progress, false));
    }
    cleanup_roots();

    DWORD status = 0;
    DWORD size = sizeof(status);
    ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (url->tls && status >= 300 && status < 400 && redirects_to_plain_http(handle))
        return std::unexpected(
            failure(HttpError::Kind::Other, "Refused a redirect from https to plain http"));
    auto keep = on_status_code(status);
    if (!keep)
        return std::unexpected(HttpError{HttpError::Kind::Handler, keep.error()});
    if (!*keep)
        return static_cast<long>(status);

    std::vector<char> buffer(64 * 1024);
    while (true) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(failure(HttpError::Kind::Timeout, "The operation timed out"));
        DWORD read = 0;
        if (!::WinHttpReadData(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &read))
            return std::unexpected(classify(::GetLastError(), progress, true));
        if (read == 0)
            break;
        auto handled = on_chunk(std::span<const char>(buffer.data(), read));
        if (!handled)
            return std::unexpected(HttpError{HttpError::Kind::Handler, handled.error()});
    }
    return static_cast<long>(status);
}

} // namespace qv::net
