#pragma once

#include <openssl/evp.h>
#include <string>
#include <string_view>

namespace qv::test {

// An ECDSA P-256 key made for one test, signing as `openssl dgst -sha256 -sign` does.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // The public key as base64 DER SubjectPublicKeyInfo (QUORVANE_MANIFEST_PUBLIC_KEYS).
    std::string public_key_base64() const;
    // The base64 DER signature over `message`.
    std::string sign_base64(std::string_view message) const;
    // The private key as PEM (PKCS #8), for the tool and the openssl command.
    std::string private_key_pem() const;

private:
    EVP_PKEY* m_key;
};

} // namespace qv::test
