#include "net/crypto.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

namespace qv::net {

namespace {

// SHA-256, or HMAC-SHA-256 when a key is given, through Windows CNG.
Digest cng_sha256(std::string_view message, const std::string_view* key) {
    Digest digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                      key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)))
        return digest;
    BCRYPT_HASH_HANDLE hash = nullptr;
    auto* secret = key ? reinterpret_cast<PUCHAR>(const_cast<char*>(key->data())) : nullptr;
    ULONG secret_size = key ? static_cast<ULONG>(key->size()) : 0;
    if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, secret, secret_size, 0))) {
        ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                         static_cast<ULONG>(message.size()), 0);
        ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
        ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}

} // namespace

Digest sha256(std::string_view bytes) {
    return cng_sha256(bytes, nullptr);
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
    return cng_sha256(message, &key);
}

} // namespace qv::net
