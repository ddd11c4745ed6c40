#pragma once

#include "support/loopback_server.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace qv::test {

inline const std::string k_test_signing_key(64, 'k');

// An in-process authentication service: checks the headers, the signature and the body's shape
// of every request, remembers the last one, and answers as told.
class AuthService {
public:
    AuthService();

    std::string base_url() const { return m_server.url(""); }

    int reply_status = 200;
    std::function<void()> before_reply; // runs on the server's thread before each answer
    std::string reply_body = R"({"status":"success","key1":11,"key2":22,"key3":33})";

    // What the last request carried, and whether it passed every check (else why not).
    std::string last_body;
    std::string last_problem;
    std::atomic<int> requests = 0;

private:
    std::string check(const httplib::Request& request) const;
    LoopbackServer m_server;
};

} // namespace qv::test
