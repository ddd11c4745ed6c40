// The HTTP client's behaviour, the same on both platforms: this file runs in the Linux suite
// against in-process servers and, built for Windows, under Wine against the same servers run
// on the Linux side.
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "support/http_scenarios.hpp"

#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <string>

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using test::http_scenarios;

// The test CA becomes the trusted root, and the limits are short enough that a hanging server
// fails a test instead of blocking the suite.
ClientOptions trusting_the_test_ca() {
    ClientOptions options;
    options.ca_bundle_pem = http_scenarios().ca_pem;
    options.connect_timeout = 5s;
    options.total_timeout = 10s;
    return options;
}

Request get(std::string url) {
    return Request{.method = "GET", .url = std::move(url), .headers = {}, .body = {}};
}

// The last argument caps the body at 1024 bytes, enough for the short answers these tests expect.
// Larger bodies need a direct call with a higher cap.
HttpResult<Response> fetch(const std::string& url) {
    return send(system_http_client(), get(url), trusting_the_test_ca(), 1024);
}

TEST(StatusText, UsesTheStandardPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    // A code without a standard phrase still yields a text, so callers can put the result into a
    // message unchecked.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// The base has a port, a query and a fragment, so the rows show which of its parts survive:
// scheme, host and port do, its query and fragment do not.
TEST(ResolveLocation, ReadsEveryFormAgainstTheAnsweringUrl) {
    const char* base = "https://host:8443/a/b/c.json?x=1#part";
    struct Case {
        const char* location;
        const char* resolved;
    };
    // A relative location replaces what follows the last slash of the base path, so d.json against
    // /a/b/c.json gives /a/b/d.json. Dot segments are kept as written, and the fragment of a
    // location is dropped. The colon in a/b:c comes after a slash and so does not mark a scheme.
    const Case cases[] = {
        {"http://other/x", "http://other/x"},
        {"HTTPS://other:1/y?z#f", "HTTPS://other:1/y?z"},
        {"//cdn.example/p", "https://cdn.example/p"},
        {"/root?q=1", "https://host:8443/root?q=1"},
        {"d.json", "https://host:8443/a/b/d.json"},
        {"../up", "https://host:8443/a/b/../up"},
        {"mailto:someone", "mailto:someone"}, // absolute, and refused by the client
        {"a/b:c", "https://host:8443/a/b/a/b:c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_location(base, c.location), c.resolved) << c.location;
    // A base without a path needs a slash put in, or the host and the location would run together.
    EXPECT_EQ(resolve_location("http://host", "x"), "http://host/x");
}

TEST(Http, SendsTheClientHeadersOverVerifiedTls) {
    Request request{.method = "POST",
                    .url = http_scenarios().echo,
                    .headers = {{"X-First", "1"}, {"Content-Type", "application/json"}},
                    .body = "{\"a\":1}"};
    auto response = send(system_http_client(), request, trusting_the_test_ca(), 64 * 1024);
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_EQ(response->status, 200);
    const std::string& seen = response->body; // the request's headers, a blank line, its body
    EXPECT_NE(seen.find("User-Agent: QuorvanePatcher/1.0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Accept: */*\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("X-First: 1\n"), std::string::npos) << seen;
    // Compressed bodies are welcome: the client decodes gzip on every platform.
    std::size_t accepted = seen.find("Accept-Encoding: ");
    ASSERT_NE(accepted, std::string::npos) << seen;
    EXPECT_NE(seen.substr(accepted, seen.find('\n', accepted) - accepted).find("gzip"),
              std::string::npos)
        << seen;
    EXPECT_TRUE(seen.ends_with("\n\n{\"a\":1}")) << seen;
}

TEST(Http, TrustsOnlyItsOwnRoots) {
    ClientOptions built_in; // the compiled-in public roots do not know the test CA
    built_in.connect_timeout = 5s;
    auto response = send(system_http_client(), get(http_scenarios().ok), built_in, 1024);
    ASSERT_FALSE(response);
    // The certificate is judged during the TLS handshake, before any request is sent, so a
    // distrusted root counts as a failure to connect.
    EXPECT_EQ(response.error().kind, HttpError::Kind::Connect);
}

TEST(Http, ChecksThatTheCertificateNamesTheHostOfEveryHop) {
    struct Case {
        const char* what;
        std::string url;
        bool trusted;
    };
    // The third row is the counterpart of the second: a redirect as such is followed, so the
    // refusal comes from the name in the certificate.
    const Case cases[] = {
        {"a certificate for another name", http_scenarios().unnamed_host, false},
        {"a redirect to such a host", http_scenarios().to_unnamed_host, false},
        {"a redirect to a host the certificate names", http_scenarios().to_named_host, true},
    };
    for (const Case& c : cases) {
        auto response = fetch(c.url);
        if (c.trusted) {
            ASSERT_TRUE(response) << c.what << ": " << response.error().error.message();
            EXPECT_EQ(response->body, "fine") << c.what;
        } else {
            ASSERT_FALSE(response) << c.what;
            EXPECT_EQ(response.error().kind, HttpError::Kind::Connect)
                << c.what << ": " << response.error().error.message();
        }
    }
}

TEST(Http, ClassifiesTransportFailures) {
    ClientOptions quick = trusting_the_test_ca();
    // The connect limit lies below the overall limit so that the two can be told apart. A
    // handshake that hangs runs into the 500 ms first and is a Connect failure, while a server
    // that connects and then stays silent lasts until the 1500 ms and is a Timeout.
    quick.connect_timeout = 500ms;
    quick.total_timeout = 1500ms;
    struct Case {
        const char* what;
        std::string url;
        HttpError::Kind kind;
    };
    // The kind follows the cause and not only the phase: a body that breaks off is a Body failure,
    // but one ended by the overall limit is a Timeout although its data was still arriving.
    const Case cases[] = {
        {"a refused connection", http_scenarios().refused, HttpError::Kind::Connect},
        {"a TLS handshake that hangs", http_scenarios().silent, HttpError::Kind::Connect},
        {"a server that never answers", http_scenarios().slow, HttpError::Kind::Timeout},
        {"a body cut off", http_scenarios().cut_off, HttpError::Kind::Body},
        {"a body still coming at the overall limit", http_scenarios().drip,
         HttpError::Kind::Timeout},
        {"endless redirects", http_scenarios().redirect_loop, HttpError::Kind::Other},
        {"no URL", "notaurl://x", HttpError::Kind::Other},
    };
    for (const Case& c : cases) {
        // The cap of 2 MiB is there so that the size of a body does not end an exchange before the
        // failure under test does.
        auto response = send(system_http_client(), get(c.url), quick, 2 << 20);
        ASSERT_FALSE(response) << c.what;
        EXPECT_EQ(response.error().kind, c.kind)
            << c.what << ": " << response.error().error.message();
        EXPECT_FALSE(response.error().error.message().empty()) << c.what;
    }
}

TEST(Http, AStallLimitEndsABodyThatStopsComing) {
    ClientOptions options = trusting_the_test_ca();
    options.stall_timeout = 1500ms;
    auto start = std::chrono::steady_clock::now();
    auto response = send(system_http_client(), get(http_scenarios().stalls), options, 2 << 20);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::Timeout) << response.error().error.message();
    // The bound lies well above the limits set in the options, so a slow machine does not trip it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s); // not held open for ever
}

// Each limit holds its own part of the answer: the wait for the first byte (a server that holds
// requests in a queue answers late, then fast), the stall limit from the first byte on, and the
// minimum rate over the body.
TEST(Http, AppliesEachLimitToItsOwnPartOfTheAnswer) {
    struct Case {
        const char* what;
        std::string url;
        std::optional<std::chrono::milliseconds> first_byte, stall;
        std::optional<MinimumRate> rate;
        std::optional<HttpError::Kind> failure; // none: the answer arrives whole
    };
    const Case cases[] = {
        {"an answer later than the stall limit", http_scenarios().late, {}, 1s, {}, {}},
        {"an answer later than the first-byte limit",
         http_scenarios().late,
         1s,
         10s,
         {},
         HttpError::Kind::Timeout},
        {"a body under the minimum rate",
         http_scenarios().drip,
         {},
         5s,
         MinimumRate{.bytes_per_second = 4096, .window = 1s},
         HttpError::Kind::Slow},
        {"a body over the minimum rate",
         http_scenarios().big,
         {},
         5s,
         MinimumRate{.bytes_per_second = 4096, .window = 1s},
         {}},
    };
    for (const Case& c : cases) {
        ClientOptions options = trusting_the_test_ca();
        options.first_byte_timeout = c.first_byte;
        options.stall_timeout = c.stall;
        options.minimum_rate = c.rate;
        auto response = send(system_http_client(), get(c.url), options, 4 << 20);
        if (!c.failure) {
            EXPECT_TRUE(response && response->status == 200)
                << c.what << ": " << (response ? "" : response.error().error.message());
            continue;
        }
        EXPECT_FALSE(response) << c.what;
        if (!response) {
            EXPECT_EQ(response.error().kind, *c.failure)
                << c.what << ": " << response.error().error.message();
        }
    }
}

// A download may wait for its first byte as long as it may take; a server with another behind it
// is held to seconds and to a minimum rate, figures a caller can scale down.
TEST(ClientSettings, GiveTheLastServerTheDownloadLimitAndTheOthersTheFallbackLimits) {
    ClientOptions download = download_client_options();
    EXPECT_EQ(download.first_byte_timeout, download.total_timeout);
    EXPECT_FALSE(download.minimum_rate);
    ClientOptions fallback = with_fallback(download);
    EXPECT_EQ(fallback.connect_timeout, k_fallback_after);
    EXPECT_EQ(fallback.first_byte_timeout, k_fallback_after);
    EXPECT_EQ(fallback.stall_timeout, k_fallback_after);
    ASSERT_TRUE(fallback.minimum_rate);
    EXPECT_EQ(fallback.minimum_rate->bytes_per_second, k_fallback_minimum_rate.bytes_per_second);
    EXPECT_EQ(fallback.minimum_rate->window, k_fallback_minimum_rate.window);

    download.fallback =
        FallbackLimits{.after = 500ms, .minimum_rate = {.bytes_per_second = 10, .window = 1s}};
    ClientOptions scaled = with_fallback(download);
    EXPECT_EQ(scaled.first_byte_timeout, 500ms);
    EXPECT_EQ(scaled.stall_timeout, 500ms);
    EXPECT_EQ(scaled.minimum_rate->window, 1s);
}

TEST(Http, ACancelledExchangeEndsWithItsOwnText) {
    ClientOptions options = trusting_the_test_ca();
    // The flag is already set when the request starts, so the outcome does not depend on timing.
    // The options hold only its address, so it must outlive the call.
    std::atomic<bool> cancel{true};
    options.cancel = &cancel;
    auto response = send(system_http_client(), get(http_scenarios().drip), options, 2 << 20);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().error.message(), k_cancelled_text);
}

TEST(Http, RefusesARedirectFromHttpsToPlainHttp) {
    // GET and POST are both tried because clients commonly treat them differently when they follow
    // a redirect.
    for (const auto& [method, url] : {std::pair{"GET", http_scenarios().down_get},
                                      std::pair{"POST", http_scenarios().down_post}}) {
        auto response = send(system_http_client(),
                             Request{.method = method, .url = url, .headers = {}, .body = "x"},
                             trusting_the_test_ca(), 1024);
        ASSERT_FALSE(response) << method;
        EXPECT_EQ(response.error().error.message(), "Refused a redirect from https to plain http");
    }
    // The count of 0 shows that the redirect was refused before a plain request went out, not
    // after an answer had come back.
    auto plain_requests = fetch(http_scenarios().plain_count);
    ASSERT_TRUE(plain_requests) << plain_requests.error().error.message();
    EXPECT_EQ(plain_requests->body, "0");

    auto same_scheme = fetch(http_scenarios().up);
    ASSERT_TRUE(same_scheme) << same_scheme.error().error.message();
    EXPECT_EQ(same_scheme->body, "fine");
}

TEST(Http, HandsTheResponseHeadToTheCaller) {
    std::optional<ResponseHead> seen;
    std::string body;
    auto status = system_http_client().send_streamed(
        Request{.method = "GET",
                .url = http_scenarios().partial,
                .headers = {{"Range", "bytes=2-"}},
                .body = {}},
        trusting_the_test_ca(),
        [&](const ResponseHead& head) -> Result<bool> {
            seen = head;
            return true;
        },
        [&](std::span<const char> chunk) -> Result<> {
            body.append(chunk.data(), chunk.size());
            return {};
        });
    ASSERT_TRUE(status) << status.error().error.message();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->status, 206);
    EXPECT_EQ(seen->content_range, "bytes 2-4/5");
    EXPECT_EQ(seen->date, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(body, "cde");
    auto whole = fetch(http_scenarios().partial);
    ASSERT_TRUE(whole) << whole.error().error.message();
    EXPECT_EQ(whole->date, "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(Http, StreamsBodiesAndStopsWhereTheHandlerSays) {
    std::size_t received = 0;
    auto count = [&](std::span<const char> chunk) -> Result<> {
        received += chunk.size();
        return {};
    };
    auto streamed = send_streamed(
        system_http_client(), get(http_scenarios().big), trusting_the_test_ca(),
        [](long) -> Result<bool> { return true; }, count);
    ASSERT_TRUE(streamed) << streamed.error().error.message();
    // 3 shifted left by 20 is 3145728 bytes. All of them arrive, since streaming takes no size cap
    // as send does.
    EXPECT_EQ(received, std::size_t{3} << 20);

    received = 0;
    // Declining the body is not an error: the exchange succeeds and returns the 404, and the chunk
    // handler is not called.
    auto skipped = send_streamed(
        system_http_client(), get(http_scenarios().missing), trusting_the_test_ca(),
        [](long status) -> Result<bool> { return status == 200; }, count);
    ASSERT_TRUE(skipped) << skipped.error().error.message();
    EXPECT_EQ(*skipped, 404);
    EXPECT_EQ(received, 0u);

    // The same 3 MiB body exceeds the cap of 1000 bytes. The result is an error and not a
    // shortened body, and its kind sets it apart from a transport failure.
    auto capped =
        send(system_http_client(), get(http_scenarios().big), trusting_the_test_ca(), 1000);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, HttpError::Kind::Handler);
}

// The body bytes the compressed scenarios sent since the last call.
std::uint64_t wire_bytes() {
    auto response = fetch(http_scenarios().wire_bytes);
    EXPECT_TRUE(response) << response.error().error.message();
    return response ? std::stoull(response->body) : 0;
}

struct Received {
    HttpResult<long> status;
    std::optional<ResponseHead> head;
    std::string body;
};

Received receive(const Request& request, std::uint64_t max_body = 4 << 20) {
    Received received{0, {}, {}};
    received.status = system_http_client().send_streamed(
        request, trusting_the_test_ca(),
        [&](const ResponseHead& head) -> Result<bool> {
            received.head = head;
            return true;
        },
        [&](std::span<const char> chunk) -> Result<> {
            if (received.body.size() + chunk.size() > max_body)
                return fail("more than the {} bytes announced", max_body);
            received.body.append(chunk.data(), chunk.size());
            return {};
        });
    return received;
}

// A body the server sends compressed reaches the caller as the file's own bytes, the ones its
// size and hash describe, in fewer bytes on the wire.
TEST(Http, DecodesACompressedBodyIntoTheFilesOwnBytes) {
    const std::string payload = test::compressible_payload();
    wire_bytes();
    Received whole = receive(get(http_scenarios().compressed));
    ASSERT_TRUE(whole.status) << whole.status.error().error.message();
    EXPECT_EQ(*whole.status, 200);
    EXPECT_EQ(whole.body.size(), payload.size());
    EXPECT_TRUE(whole.body == payload) << "the body is not the decoded file";
    EXPECT_LT(wire_bytes(), payload.size() / 4);
}

// A compressed body cut off on the way is continued from the decoded bytes that arrived, with a
// range of the file as it is (the request for a range asks for no encoding): bytes of the
// encoded form never join the decoded ones.
TEST(Http, ContinuesABrokenCompressedBodyWithARangeOfTheFileAsItIs) {
    const std::string payload = test::compressible_payload();
    wire_bytes();
    Received first = receive(get(http_scenarios().compressed_cut));
    ASSERT_FALSE(first.status) << "the cut-off body was taken as whole";
    EXPECT_EQ(first.status.error().kind, HttpError::Kind::Body)
        << first.status.error().error.message();
    ASSERT_GT(first.body.size(), 0u);
    ASSERT_LT(first.body.size(), payload.size());
    EXPECT_TRUE(payload.starts_with(first.body)) << "the kept part is not the file's start";

    Request rest_request = get(http_scenarios().compressed_cut);
    rest_request.headers.emplace_back("Range", fmt::format("bytes={}-", first.body.size()));
    Received rest = receive(rest_request);
    ASSERT_TRUE(rest.status) << rest.status.error().error.message();
    EXPECT_EQ(*rest.status, 206);
    ASSERT_TRUE(rest.head);
    EXPECT_EQ(rest.head->content_range,
              fmt::format("bytes {}-{}/{}", first.body.size(), payload.size() - 1, payload.size()));
    EXPECT_TRUE(first.body + rest.body == payload) << "the continued file is not the file";
    EXPECT_LT(wire_bytes(), payload.size()); // the first half came compressed
}

// A range (a download continued, a repair's chunks) counts the bytes of the file as it is: the
// request asks for no encoding.
TEST(Http, ARequestForARangeAsksForTheFileAsItIs) {
    Request request = get(http_scenarios().echo);
    request.headers.emplace_back("Range", "bytes=0-");
    auto response = send(system_http_client(), request, trusting_the_test_ca(), 64 * 1024);
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_NE(response->body.find("Accept-Encoding: identity\n"), std::string::npos)
        << response->body;
}

// An answer encoded in a way the request did not ask for is refused before its body, naming
// the URL: its bytes are not the file's.
TEST(Http, RefusesABodyEncodedInAWayItDidNotAskFor) {
    Request range = get(http_scenarios().bomb); // gzip, though a range asks for the identity
    range.headers.emplace_back("Range", "bytes=10-");
    struct Case {
        const char* what;
        Request request;
        const char* encoding;
    };
    const Case cases[] = {
        {"an encoding the client does not decode", get(http_scenarios().unasked_encoding), "br"},
        {"gzip for a range", range, "gzip"},
    };
    for (const Case& c : cases) {
        Received received = receive(c.request);
        ASSERT_FALSE(received.status) << c.what;
        EXPECT_EQ(received.body, "") << c.what;
        const std::string message = received.status.error().error.message();
        EXPECT_NE(message.find(c.request.url), std::string::npos) << c.what << ": " << message;
        EXPECT_NE(message.find(fmt::format("Content-Encoding \"{}\"", c.encoding)),
                  std::string::npos)
            << c.what << ": " << message;
    }
}

// A small compressed body that decodes to far more than the caller takes is stopped where the
// caller says, and decoded no further.
TEST(Http, StopsACompressedBodyThatDecodesToMoreThanAnnounced) {
    constexpr std::uint64_t announced = 1 << 20;
    Received received = receive(get(http_scenarios().bomb), announced);
    ASSERT_FALSE(received.status) << "a 64 MiB body was taken for a 1 MiB one";
    EXPECT_EQ(received.status.error().kind, HttpError::Kind::Handler)
        << received.status.error().error.message();
    EXPECT_LE(received.body.size(), announced);
    EXPECT_GT(received.body.size(), 0u); // it was decoded, up to the limit
}

} // namespace
} // namespace qv::net
