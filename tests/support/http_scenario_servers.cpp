/*
 * Sets up loopback servers whose routes each show an HTTP client one situation: plain answers,
 * redirects, broken or slow bodies, and compressed content. The constructor registers the routes,
 * starts the servers and then collects the URLs in m_scenarios, which is what the tests read. Two
 * counters, for requests in clear and for body bytes sent, can be read through routes of their
 * own, so a test in another process can check what reached the servers. Handlers that wait keep
 * looking at stopping(), so that they do not hold up a shutdown.
 */
#include "support/http_scenario_servers.hpp"

#include "support/gzip.hpp"

#include <chrono>
#include <string>
#include <thread>

namespace qv::test {

namespace {

constexpr std::size_t k_big_body = 3 << 20;
constexpr std::size_t k_trickle_size = 200000;
constexpr std::chrono::seconds k_late_answer{3};

// The https servers are reached by name: Wine's certificate check does not match IP addresses.
std::string localhost_url(const LoopbackServer& server, std::string_view path) {
    return "https://localhost:" + std::to_string(server.port()) + std::string(path);
}

// Reaches a server by IP address. On m_localhost_only this must fail the certificate's name check,
// as that certificate covers only the name localhost.
std::string address_url(const LoopbackServer& server, std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// The request as text: one "Name: value" line per header, an empty line, then the body.
std::string echo(const httplib::Request& request) {
    std::string text;
    // A header sent more than once gives one line for each value.
    for (const auto& [name, value] : request.headers)
        text += name + ": " + value + "\n";
    return text + "\n" + request.body;
}

bool accepts_gzip(const httplib::Request& request) {
    return request.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

// The bytes the server library sends of a `size`-byte content for the request's Range, if any.
std::uint64_t served_length(const httplib::Request& request, std::uint64_t size) {
    // Without a range the whole content counts.
    if (request.ranges.size() != 1)
        return size;
    // The library marks a missing bound with -1: "bytes=5-" has last -1, and "bytes=-100" has
    // first -1 and last 100.
    auto [first, last] = request.ranges.front();
    if (first < 0) // the last `last` bytes
        return std::min<std::uint64_t>(static_cast<std::uint64_t>(last), size);
    // The end is exclusive and capped at the size. For 10 bytes, 2-4 gives 3 and 8-20 gives 2,
    // while a start at or past the end gives 0.
    std::uint64_t end = last < 0 ? size : std::min<std::uint64_t>(last + 1, size);
    return end > static_cast<std::uint64_t>(first) ? end - first : 0;
}

} // namespace

// Both certificates come from the same authority, so a client that trusts ca_pem accepts either
// issuer. They differ only in the names they cover, which isolates the name check.
HttpScenarioServers::HttpScenarioServers()
    : m_secure(m_ca, "DNS:localhost,IP:127.0.0.1"), m_localhost_only(m_ca, "DNS:localhost") {
    // Routes are registered before their server starts. serve_compressed() adds to the same server
    // as serve_secure(), so both must come before m_secure.start().
    serve_plain();
    serve_secure();
    serve_compressed();
    m_secure.start();
    m_localhost_only.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("fine", "text/plain");
    });
    m_localhost_only.start();

    m_scenarios.ca_pem = m_ca.pem();
    m_scenarios.echo = localhost_url(m_secure, "/echo");
    m_scenarios.ok = localhost_url(m_secure, "/ok");
    m_scenarios.missing = localhost_url(m_secure, "/missing");
    m_scenarios.big = localhost_url(m_secure, "/big");
    m_scenarios.cut_off = localhost_url(m_secure, "/cut-off");
    m_scenarios.slow = localhost_url(m_secure, "/slow");
    m_scenarios.silent = "https://localhost:" + std::to_string(m_silent.port()) + "/";
    m_scenarios.refused = "https://localhost:" + std::to_string(unused_port()) + "/";
    m_scenarios.redirect_loop = localhost_url(m_secure, "/loop");
    m_scenarios.down_get = localhost_url(m_secure, "/down-get");
    m_scenarios.down_post = localhost_url(m_secure, "/down-post");
    m_scenarios.up = localhost_url(m_secure, "/up");
    m_scenarios.to_named_host = localhost_url(m_secure, "/to-named-host");
    m_scenarios.to_unnamed_host = localhost_url(m_secure, "/to-unnamed-host");
    // The same route that /to-named-host leads to, but addressed by IP, so only the name in the
    // URL differs.
    m_scenarios.unnamed_host = address_url(m_localhost_only, "/ok");
    m_scenarios.plain_count = m_plain.url("/count");
    m_scenarios.partial = localhost_url(m_secure, "/partial");
    m_scenarios.drip = localhost_url(m_secure, "/drip");
    m_scenarios.stalls = localhost_url(m_secure, "/stalls");
    m_scenarios.trickle = localhost_url(m_secure, "/trickle");
    m_scenarios.late = localhost_url(m_secure, "/late");
    m_scenarios.compressed = localhost_url(m_secure, "/compressed");
    m_scenarios.compressed_cut = localhost_url(m_secure, "/compressed-cut");
    m_scenarios.wire_bytes = localhost_url(m_secure, "/wire-bytes");
    m_scenarios.unasked_encoding = localhost_url(m_secure, "/unasked-encoding");
    m_scenarios.bomb = localhost_url(m_secure, "/bomb");
}

void HttpScenarioServers::serve_plain() {
    // Shared by GET and POST on "/", the targets of the two redirects from https to http. If a
    // client follows one of them, the counter goes up.
    auto count = [this](const httplib::Request&, httplib::Response& response) {
        ++m_plain_requests;
        response.set_content("in clear", "text/plain");
    };
    m_plain.server().Get("/", count);
    m_plain.server().Post("/", count);
    // Reading the counter does not change it, so a test can compare the value before and after a
    // request.
    m_plain.server().Get("/count", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::to_string(m_plain_requests.load()), "text/plain");
    });
    m_plain.start();
}

void HttpScenarioServers::serve_secure() {
    httplib::Server& server = m_secure.server();
    server.Get("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(echo(request), "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(echo(request), "text/plain");
    });
    server.Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("fine", "text/plain");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        // An error status with a body of 3 MiB, large enough to show whether a client takes in the
        // body of a failed request.
        response.set_content(std::string(k_big_body, 'm'), "text/plain");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(k_big_body, 'b'), "application/octet-stream");
    });
    server.Get("/cut-off", [](const httplib::Request&, httplib::Response& response) {
        // Announces 1 MiB but delivers 1000 bytes: the second call comes with an offset above 0
        // and returns false, which ends the connection early.
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0)
                                              return false; // hangs up after the first piece
                                          std::string piece(1000, 'c');
                                          sink.write(piece.data(), piece.size());
                                          return true;
                                      });
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
        // Sends nothing, not even a status, until the server is stopping, so the client's own time
        // limit has to end the wait.
        while (!m_secure.stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        response.set_content("late", "text/plain");
    });
    server.Get("/partial", [](const httplib::Request&, httplib::Response& response) {
        response.status = 206;
        // Matches the body below: "cde" is bytes 2 to 4 of a content of 5 bytes.
        response.set_header("Content-Range", "bytes 2-4/5");
        response.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
        // Streamed: the server library would cut a whole content to the range itself.
        response.set_chunked_content_provider("application/octet-stream",
                                              [](std::size_t, httplib::DataSink& sink) {
                                                  sink.write("cde", 3);
                                                  // Marks the end of the chunked body; without it the
                                                  // library would call the provider again.
                                                  sink.done();
                                                  return true;
                                              });
    });
    server.Get("/drip", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            1 << 20, "application/octet-stream",
            [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                // About 500 bytes per second. The announced 1 MiB would take over half an hour, so
                // data keeps arriving but the transfer does not finish in a test's time.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                std::string piece(100, 'd');
                return !m_secure.stopping() && sink.write(piece.data(), piece.size());
            });
    });
    server.Get("/stalls", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            1 << 20, "application/octet-stream",
            [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The first 1000 bytes arrive at once and then nothing more, unlike /drip, where
                // the gaps stay short. The wait ends only when the server stops, and the body is
                // then broken off.
                if (offset == 0) {
                    std::string piece(1000, 's');
                    return sink.write(piece.data(), piece.size());
                }
                while (!m_secure.stopping())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            });
    });
    // Whatever Range the request asks for, the whole body from its start, as a server without
    // range support sends it.
    server.Get("/trickle", [this](const httplib::Request& request, httplib::Response& response) {
        // The server library answers a request with a Range header with 206 on its own; the
        // request object is its own (not const), so the ranges it parsed can be dropped here.
        const_cast<httplib::Request&>(request).ranges.clear();
        response.set_chunked_content_provider(
            "application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
                // The offset counts the bytes already sent. Pieces of 10000 bytes every 100 ms
                // reach 200000 after 20 pieces, so the body ends properly after about 2 seconds.
                if (offset >= k_trickle_size) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::string piece(k_trickle_size / 20, 't');
                return !m_secure.stopping() && sink.write(piece.data(), piece.size());
            });
    });
    // As nginx's limit_req holds a request in its queue: nothing for seconds, then the answer.
    server.Get("/late", [this](const httplib::Request&, httplib::Response& response) {
        // A steady clock keeps changes of the system time from altering the delay. A stopping
        // server answers early instead of sitting out the 3 seconds.
        auto until = std::chrono::steady_clock::now() + k_late_answer;
        while (!m_secure.stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        response.set_content("late, then fast", "text/plain");
    });
    server.Get("/loop", [](const httplib::Request&, httplib::Response& response) {
        // Leads back to itself, so only the client's limit on redirects ends the exchange.
        response.set_redirect("/loop");
    });
    server.Get("/down-get", [this](const httplib::Request&, httplib::Response& response) {
        // The target is the http server, so following it would leave https. The URL is built for
        // each request.
        response.set_redirect(m_plain.url("/"), 302);
    });
    server.Post("/down-post", [this](const httplib::Request&, httplib::Response& response) {
        // 307 makes the client repeat the method and the body, so a client that followed it would
        // send its POST in clear. This is why the plain server also takes POST on "/".
        response.set_redirect(m_plain.url("/"), 307);
    });
    server.Get("/up", [this](const httplib::Request&, httplib::Response& response) {
        // The target stays on https and on a name that the certificate covers, so this redirect
        // can be followed.
        response.set_redirect(localhost_url(m_secure, "/ok"), 302);
    });
    server.Get("/to-named-host", [this](const httplib::Request&, httplib::Response& response) {
        // Crosses to a server on another port whose certificate covers the name used here.
        response.set_redirect(localhost_url(m_localhost_only, "/ok"), 302);
    });
    server.Get("/to-unnamed-host", [this](const httplib::Request&, httplib::Response& response) {
        // Same server and route as /to-named-host, now by IP address. The certificate has to be
        // checked again for the new host, and there it does not match.
        response.set_redirect(address_url(m_localhost_only, "/ok"), 302);
    });
}

void HttpScenarioServers::serve_compressed() {
    httplib::Server& server = m_secure.server();
    // Static because the handlers and the content provider use both strings after this function
    // has returned; the provider even runs after its handler is done.
    static const std::string payload = compressible_payload();
    static const std::string encoded = gzip(payload);
    // The file or its gzip form, whole or the range asked for, as nginx's gzip_static serves it.
    auto serve = [this](const httplib::Request& request, httplib::Response& response) {
        bool compressed = accepts_gzip(request);
        // A Range applies to the form that is sent: with gzip accepted, the offsets count encoded
        // bytes, not bytes of the payload.
        const std::string& body = compressed ? encoded : payload;
        if (compressed)
            response.set_header("Content-Encoding", "gzip");
        // Counts what the library will send: set_content gets the whole body, and the library cuts
        // it to the range afterwards.
        m_wire_bytes += served_length(request, body.size());
        response.set_content(body, "application/octet-stream");
    };
    server.Get("/compressed", serve);
    server.Get("/compressed-cut",
               [this, serve](const httplib::Request& request, httplib::Response& response) {
                   // Only a gzip request without a Range is cut. A client that resumes with a
                   // Range, or asks again without gzip, gets a complete answer from the same URL.
                   if (!accepts_gzip(request) || !request.ranges.empty())
                       return serve(request, response);
                   response.set_header("Content-Encoding", "gzip");
                   response.set_content_provider(
                       encoded.size(), "application/octet-stream",
                       [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                           // The full encoded size is announced, so stopping at half leaves the
                           // client with an incomplete body and not a short but valid one.
                           if (offset > 0)
                               return false; // hangs up after half of the encoded bytes
                           // Counted here because this path bypasses served_length(), which would
                           // have added the whole size.
                           m_wire_bytes += encoded.size() / 2;
                           return sink.write(encoded.data(), encoded.size() / 2);
                       });
               });
    server.Get("/wire-bytes", [this](const httplib::Request&, httplib::Response& response) {
        // Reads and resets in one atomic step, so each reading covers the bytes since the previous
        // one and a test should read once before it starts to measure.
        response.set_content(std::to_string(m_wire_bytes.exchange(0)), "text/plain");
    });
    server.Get("/unasked-encoding", [](const httplib::Request&, httplib::Response& response) {
        // Sent whatever Accept-Encoding says, so a client that asked only for gzip meets an
        // encoding it did not offer.
        response.set_header("Content-Encoding", "br");
        response.set_content("xyz", "application/octet-stream");
    });
    server.Get("/bomb", [](const httplib::Request&, httplib::Response& response) {
        // 64 MiB of zeros shrink to well under 1 MiB, since deflate reaches about 1000 to 1 on
        // such data. A client that limits only the bytes received would not notice the size after
        // decoding. Built once, on the first request, because compressing it takes time.
        static const std::string bomb = gzip(std::string(64u << 20, '\0'));
        response.set_header("Content-Encoding", "gzip");
        // Sent as gzip even to a client that did not ask for it.
        response.set_content(bomb, "application/octet-stream");
    });
}

const HttpScenarios& http_scenarios() {
    // Created on the first call and shared by later ones. Initialization of a local static is
    // thread-safe, and the servers run until the process exits.
    static HttpScenarioServers servers;
    return servers.scenarios();
}

} // namespace qv::test
