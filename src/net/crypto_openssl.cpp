/*
 * Computes SHA-256 and HMAC-SHA-256 digests and checks ECDSA P-256 signatures with OpenSSL. Each
 * digest is a single one-shot call. Verification parses the key, confirms its curve, then lets
 * OpenSSL hash the message and check the DER signature in one step, so it needs neither sha256 nor
 * the signature's separate numbers.
 */
#include "net/crypto.hpp"

#include <memory>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace qv::net {

Result<Digest> sha256(std::string_view bytes) {
    Digest digest{};
    if (SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data()) ==
        nullptr)
        return fail("SHA-256 failed");
    return digest;
}

Result<Digest> hmac_sha256(std::string_view key, std::string_view message) {
    Digest digest{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
             &length) == nullptr ||
        length != digest.size())
        return fail("HMAC-SHA-256 failed");
    return digest;
}

Result<> verify_ecdsa_p256(std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
    const unsigned char* at = public_key.data();
    // d2i_PUBKEY moves `at` past what it parsed, so comparing it with the end of the input rejects
    // a valid key followed by extra bytes.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_PUBKEY(nullptr, &at, static_cast<long>(public_key.size())), EVP_PKEY_free);
    if (!key || at != public_key.data() + public_key.size())
        return fail("the public key is not a DER SubjectPublicKeyInfo");
    char group[64] = {};
    std::size_t group_length = 0;
    // The EC type alone would admit other curves; the group name singles out P-256, which OpenSSL
    // calls prime256v1.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_group_name(key.get(), group, sizeof(group), &group_length) != 1 ||
        std::string_view(group, group_length) != "prime256v1")
        return fail("the public key is not an ECDSA P-256 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return fail("cannot check ECDSA signatures");
    // The result is 1 for a match, 0 for a mismatch and may be negative for an error, so it must
    // be compared with 1: a plain non-zero test would accept errors.
    int verified = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                    message.data(), message.size());
    if (verified != 1)
        return fail("the signature does not match");
    return {};
}

} // namespace qv::net
