#pragma once

#include "support/http_scenarios.hpp"
#include "support/loopback_server.hpp"

#include <atomic>
#include <cstdint>

namespace qv::test {

// The loopback servers behind `HttpScenarios`, running until destroyed.
class HttpScenarioServers {
public:
    HttpScenarioServers();
    const HttpScenarios& scenarios() const { return m_scenarios; }

private:
    void serve_secure();
    void serve_plain();
    void serve_compressed();

    // RSA: Wine's certificate check refuses some ECDSA signatures (about one in a hundred, when
    // a half of the signature is shorter than 32 bytes), which would make the Wine run flaky.
    TestCa m_ca{KeyKind::rsa_2048};
    LoopbackServer m_secure;         // certificate for localhost and 127.0.0.1
    LoopbackServer m_localhost_only; // certificate for localhost only
    LoopbackServer m_plain;          // plain http
    SilentTcpServer m_silent;
    std::atomic<int> m_plain_requests{0};
    std::atomic<std::uint64_t> m_wire_bytes{0};
    HttpScenarios m_scenarios;
};

} // namespace qv::test
