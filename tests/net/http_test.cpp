#include "net/http.hpp"
#include "support/loopback_server.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

ClientOptions trusting(const test::LoopbackServer& server) {
    ClientOptions options;
    options.ca_bundle_pem = server.ca_pem();
    options.connect_timeout = 5s;
    options.total_timeout = 10s;
    return options;
}

Request get(std::string url) {
    return Request{.method = "GET", .url = std::move(url), .headers = {}, .body = {}};
}

TEST(StatusText, UsesTheStandardPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(418), "418 I'm a teapot");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(Http, SendsTheClientHeadersOverVerifiedTls) {
    test::LoopbackServer server(true);
    httplib::Headers seen;
    std::string body_seen;
    server.server().Post("/echo",
                         [&](const httplib::Request& request, httplib::Response& response) {
                             seen = request.headers;
                             body_seen = request.body;
                             response.set_content("pong", "text/plain");
                         });
    server.start();

    Request request{.method = "POST",
                    .url = server.url("/echo"),
                    .headers = {{"X-First", "1"}, {"Content-Type", "application/json"}},
                    .body = "{\"a\":1}"};
    auto response = send(request, trusting(server), 1024);
    ASSERT_TRUE(response) << response.error().error.message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "pong");
    EXPECT_EQ(body_seen, "{\"a\":1}");
    EXPECT_EQ(seen.find("User-Agent")->second, "QuorvanePatcher/1.0");
    EXPECT_EQ(seen.find("Accept")->second, "*/*");
    EXPECT_EQ(seen.find("X-First")->second, "1");
    EXPECT_EQ(seen.count("Accept-Encoding"), 0u);
}

TEST(Http, TrustsOnlyItsOwnRoots) {
    test::LoopbackServer server(true);
    server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("x", "text/plain");
    });
    server.start();
    ClientOptions built_in; // the compiled-in public roots do not know the test CA
    auto response = send(get(server.url("/")), built_in, 1024);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpError::Kind::Connect);
}

TEST(Http, ClassifiesTransportFailures) {
    test::SilentTcpServer silent;
    test::LoopbackServer slow(true);
    slow.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        while (!slow.stopping()) // never answers while the test runs
            std::this_thread::sleep_for(20ms);
        response.set_content("late", "text/plain");
    });
    slow.server().Get("/loop", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop");
    });
    slow.start();

    ClientOptions quick = trusting(slow);
    quick.connect_timeout = 500ms;
    quick.total_timeout = 1500ms;
    struct Case {
        std::string url;
        HttpError::Kind kind;
    };
    const Case cases[] = {
        {"https://127.0.0.1:" + std::to_string(test::unused_port()) + "/",
         HttpError::Kind::Connect},
        {"https://127.0.0.1:" + std::to_string(silent.port()) + "/", HttpError::Kind::Connect},
        {slow.url("/"), HttpError::Kind::Timeout},
        {slow.url("/loop"), HttpError::Kind::Other},
        {"notaurl://x", HttpError::Kind::Other},
    };
    for (const Case& c : cases) {
        auto response = send(get(c.url), quick, 1024);
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error().kind, c.kind)
            << c.url << ": " << response.error().error.message();
        EXPECT_FALSE(response.error().error.message().empty());
    }
}

TEST(Http, RefusesARedirectFromHttpsToPlainHttp) {
    test::LoopbackServer plain;
    std::atomic<int> plain_requests = 0;
    plain.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
        ++plain_requests;
        response.set_content("in clear", "text/plain");
    });
    plain.server().Post("/", [&](const httplib::Request&, httplib::Response& response) {
        ++plain_requests;
        response.set_content("in clear", "text/plain");
    });
    plain.start();
    test::LoopbackServer secure(true);
    secure.server().Get("/down", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(plain.url("/"), 302);
    });
    secure.server().Post("/down", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(plain.url("/"), 307); // would resend the body
    });
    secure.server().Get("/up", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(secure.url("/ok"), 302);
    });
    secure.server().Get("/ok", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("fine", "text/plain");
    });
    secure.start();

    for (const char* method : {"GET", "POST"}) {
        auto response =
            send(Request{.method = method, .url = secure.url("/down"), .headers = {}, .body = "x"},
                 trusting(secure), 1024);
        ASSERT_FALSE(response) << method;
        EXPECT_EQ(response.error().error.message(), "Refused a redirect from https to plain http");
    }
    EXPECT_EQ(plain_requests, 0);
    auto same_scheme = send(get(secure.url("/up")), trusting(secure), 1024);
    ASSERT_TRUE(same_scheme);
    EXPECT_EQ(same_scheme->body, "fine");
}

TEST(Http, StreamsBodiesAndStopsWhereTheHandlerSays) {
    test::LoopbackServer server;
    std::string big(3 << 20, 'b');
    server.server().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(big, "application/octet-stream");
    });
    server.server().Get("/missing", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content(big, "text/plain");
    });
    server.start();

    std::size_t received = 0;
    auto streamed = send_streamed(
        get(server.url("/big")), {}, [](long) -> Result<bool> { return true; },
        [&](std::span<const char> chunk) -> Result<> {
            received += chunk.size();
            return {};
        });
    ASSERT_TRUE(streamed);
    EXPECT_EQ(received, big.size());

    received = 0;
    auto skipped = send_streamed(
        get(server.url("/missing")), {}, [](long status) -> Result<bool> { return status == 200; },
        [&](std::span<const char> chunk) -> Result<> {
            received += chunk.size();
            return {};
        });
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, 404);
    EXPECT_EQ(received, 0u);

    auto capped = send(get(server.url("/big")), {}, 1000);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, HttpError::Kind::Handler);
}

} // namespace
} // namespace qv::net
