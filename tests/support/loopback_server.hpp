#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace qv::test {

// A certificate authority made for one test run, and a server certificate it signed for
// 127.0.0.1 and localhost.
struct TestCertificates {
    std::string ca_pem;
    X509* server_cert = nullptr;    // owned
    EVP_PKEY* server_key = nullptr; // owned
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, run on its own thread.
// Register handlers on `server()` before `start()`.
class LoopbackServer {
public:
    explicit LoopbackServer(bool tls = false);
    ~LoopbackServer();

    httplib::Server& server() { return *m_server; }
    void start();
    std::string url(std::string_view path) const;
    // The CA that signed the server's certificate (TLS servers only).
    const std::string& ca_pem() const { return m_certificates->ca_pem; }
    // Set while the server shuts down, so slow handlers can stop early.
    bool stopping() const { return m_stopping; }

private:
    std::unique_ptr<TestCertificates> m_certificates;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    bool m_tls;
    std::atomic<bool> m_stopping{false};
};

// Accepts TCP connections on 127.0.0.1 and never says a word (a TLS handshake that hangs).
class SilentTcpServer {
public:
    SilentTcpServer();
    ~SilentTcpServer();
    int port() const { return m_port; }

private:
    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
};

// A port on 127.0.0.1 where nothing listens.
int unused_port();

} // namespace qv::test
