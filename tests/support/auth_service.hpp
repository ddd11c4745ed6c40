#pragma once

#include "support/fake_http_client.hpp"
#include "support/loopback_server.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

inline const std::string k_test_signing_key(64, 'k');

// The authentication service's side of an exchange, without a server: checks the headers, the
// signature and the body's shape of every request, remembers the last one, and answers as told.
class AuthResponder {
public:
    using HeaderLookup = std::function<std::string(const char* name)>;

    int reply_status = 200;
    std::function<void()> before_reply; // runs before each answer (on the server's thread)
    std::string reply_body = R"({"status":"success","key1":11,"key2":22,"key3":33})";
    // Set: a request whose X-Timestamp is further than this from the service's clock is refused
    // (401) the way the real service refuses it, before the answer above is considered.
    std::optional<long long> time_window;
    bool send_date = false; // every answer carries a Date header with the service's clock

    // The answer to one request.
    struct Answer {
        int status = 200;
        std::string body;
        std::optional<std::string> date;
    };

    // What the last request carried, and whether it passed every check (else why not).
    std::string last_body;
    std::string last_problem;
    std::atomic<int> requests = 0;
    std::vector<std::string> timestamps; // the X-Timestamp of every request, in order

    // Checks and records one request to /verify and answers it.
    Answer receive(const std::string& body, const HeaderLookup& header);

    // Answers <base_url>/verify on `client`, in-process.
    void serve_on(FakeHttpClient& client, const std::string& base_url);

private:
    std::string check(const std::string& body, const HeaderLookup& header) const;
};

// The service on a loopback server, for the tests that run the real programs.
class AuthService : public AuthResponder {
public:
    AuthService();

    // Runs for each POST /report (on the server's thread), which is then answered 204.
    std::function<void(const httplib::Request&)> on_report;

    std::string base_url() const { return m_server.url(""); }

private:
    LoopbackServer m_server;
};

} // namespace qv::test
