/*
 * Makes a P-256 key pair and hands out its public half, its private half and its signatures as
 * text. The object owns the one OpenSSL key that its methods read and frees it at the end.
 */
#include "support/signing_key.hpp"

#include "base/base64.hpp"

#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <vector>

namespace qv::test {

SigningKey::SigningKey() : m_key(EVP_EC_gen("P-256")) {
    if (m_key == nullptr)
        throw std::runtime_error("cannot generate a key");
}

SigningKey::~SigningKey() {
    EVP_PKEY_free(m_key);
}

std::string SigningKey::public_key_base64() const {
    // A null pointer makes i2d_PUBKEY allocate the buffer itself, hence the OPENSSL_free below.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(m_key, &der);
    std::string text = base64_encode({der, static_cast<std::size_t>(length)});
    OPENSSL_free(der);
    return text;
}

std::string SigningKey::sign_base64(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::size_t length = 0;
    EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key);
    auto bytes = reinterpret_cast<const unsigned char*>(message.data());
    // Without a buffer this call only reports the greatest length a signature can have. A DER
    // signature varies in length and may come out shorter, so the vector is cut to the real length
    // after signing.
    EVP_DigestSign(context.get(), nullptr, &length, bytes, message.size());
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, bytes, message.size()) != 1)
        throw std::runtime_error("cannot sign");
    signature.resize(length);
    return base64_encode(signature);
}

std::string SigningKey::private_key_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), m_key, nullptr, nullptr, 0, nullptr, nullptr);
    // The bytes stay the property of the BIO, so they are copied into the string before it is
    // freed.
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace qv::test
