/*
 * Provides the loopback servers of the HTTP tests and the certificates for them. A test CA signs
 * itself and then issues identities; a TLS server takes one and runs on its own thread, while the
 * silent server only accepts connections. Routes are added first, then start() picks the port, and
 * only after that does url() give a usable address. The destructors set a stop flag and join the
 * thread before the members it uses go away.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace qv::test {

namespace {

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* new_key(KeyKind kind) {
    EVP_PKEY* key = kind == KeyKind::rsa_2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (key == nullptr)
        throw std::runtime_error("cannot generate a key");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // Adds a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Without an issuer this makes a self-signed CA and ignores alt_names; with one it makes a server
// certificate, and issuer_key must then be the issuer's key.
X509* new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial, const char* alt_names) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starting an hour back tolerates clocks that differ a little; the certificate expires a day
    // after it is made.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert;
    if (issuer == nullptr) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_subject_alt_name, alt_names);
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    }
    // Signed last, because the signature covers everything set above.
    X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the text is copied before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return pem;
}

} // namespace

// The source is left with null pointers, which its destructor may free without effect.
ServerIdentity::ServerIdentity(ServerIdentity&& other) noexcept
    : cert(std::exchange(other.cert, nullptr)), key(std::exchange(other.key, nullptr)) {
}

ServerIdentity& ServerIdentity::operator=(ServerIdentity&& other) noexcept {
    // The old pair moves into other and is freed by its destructor; self-assignment changes
    // nothing.
    std::swap(cert, other.cert);
    std::swap(key, other.key);
    return *this;
}

ServerIdentity::~ServerIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
}

TestCa::TestCa(KeyKind kind) : m_kind(kind), m_key(new_key(kind)) {
    m_cert = new_certificate(m_key, "Quorvane Test CA", nullptr, nullptr, 1, nullptr);
    m_pem = to_pem(m_cert);
}

TestCa::~TestCa() {
    X509_free(m_cert);
    EVP_PKEY_free(m_key);
}

ServerIdentity TestCa::issue(const char* alt_names) const {
    // Every TestCa has the same name, so they share one counter to keep issuer and serial unique
    // among issued certificates. It starts at 2 because the CA itself has 1.
    static std::atomic<long> serial = 2;
    ServerIdentity identity;
    identity.key = new_key(m_kind);
    identity.cert =
        new_certificate(identity.key, "Quorvane test server", m_cert, m_key, serial++, alt_names);
    return identity;
}

namespace {
constexpr const char* k_loopback_names = "IP:127.0.0.1,DNS:localhost";
}

LoopbackServer::LoopbackServer(bool tls) : m_tls(tls) {
    if (tls) {
        // The CA is needed only for signing and goes away with this block; clients verify against
        // the PEM kept in m_ca_pem.
        TestCa ca;
        m_ca_pem = ca.pem();
        m_identity = ca.issue(k_loopback_names);
        m_server = std::make_unique<httplib::SSLServer>(m_identity.cert, m_identity.key);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
}

LoopbackServer::LoopbackServer(const TestCa& ca, const char* alt_names)
    : m_ca_pem(ca.pem()), m_identity(ca.issue(alt_names)), m_tls(true) {
    m_server = std::make_unique<httplib::SSLServer>(m_identity.cert, m_identity.key);
}

LoopbackServer::~LoopbackServer() {
    // Set before stop() so that handlers waiting on the flag return; otherwise the join could
    // hang. The thread is not joinable if start() was never called.
    m_stopping = true;
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

void LoopbackServer::start() {
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() has no effect on a server that is not yet running, so returning earlier could leave
    // the destructor waiting on a thread that goes on listening.
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(std::string_view path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
           std::string(path);
}

SilentTcpServer::SilentTcpServer() {
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the system picks a free one, and getsockname reads it
    // back.
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_socket, 8) != 0 ||
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
        std::vector<int> clients;
        while (!m_stopping) {
            // The 50 ms timeout lets the loop notice m_stopping; a plain accept would block the
            // destructor's join until someone connected.
            pollfd ready{m_socket, POLLIN, 0};
            if (::poll(&ready, 1, 50) > 0)
                clients.push_back(::accept(m_socket, nullptr, nullptr));
        }
        // Clients stay open until shutdown, so they see silence instead of a closed connection.
        for (int client : clients)
            ::close(client);
    });
}

SilentTcpServer::~SilentTcpServer() {
    m_stopping = true;
    // Joined before the socket is closed, since the thread still polls it.
    m_thread.join();
    ::close(m_socket);
}

// Binding to port 0 yields a port that no other socket holds at that moment.
int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd); // bound but never listening: connections are refused
    return ntohs(address.sin_port);
}

} // namespace qv::test
