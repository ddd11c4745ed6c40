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

// A server's certificate and its key.
struct ServerIdentity {
    X509* cert = nullptr;    // owned
    EVP_PKEY* key = nullptr; // owned
    ServerIdentity() = default;
    ServerIdentity(ServerIdentity&& other) noexcept;
    ServerIdentity& operator=(ServerIdentity&& other) noexcept;
    ~ServerIdentity();
};

enum class KeyKind { ecdsa_p256, rsa_2048 };

// A certificate authority made for one test run; its keys and those it issues are of one kind.
class TestCa {
public:
    explicit TestCa(KeyKind kind = KeyKind::ecdsa_p256);
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::string& pem() const { return m_pem; }
    // A server certificate for the given subjectAltName list, e.g. "IP:127.0.0.1,DNS:localhost".
    ServerIdentity issue(const char* alt_names) const;

private:
    KeyKind m_kind;
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    std::string m_pem;
};

// An HTTP or HTTPS server on 127.0.0.1 with an ephemeral port, run on its own thread.
// Register handlers on `server()` before `start()`.
class LoopbackServer {
public:
    // With `tls`, the server has a certificate for 127.0.0.1 and localhost from a CA of its own.
    explicit LoopbackServer(bool tls = false);
    // An HTTPS server whose certificate `ca` issued for `alt_names`.
    LoopbackServer(const TestCa& ca, const char* alt_names);
    ~LoopbackServer();

    httplib::Server& server() { return *m_server; }
    void start();
    std::string url(std::string_view path) const;
    int port() const { return m_port; }
    // The CA that signed the server's certificate (TLS servers only).
    const std::string& ca_pem() const { return m_ca_pem; }
    // Set while the server shuts down, so slow handlers can stop early.
    bool stopping() const { return m_stopping; }

private:
    std::string m_ca_pem;
    ServerIdentity m_identity;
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
