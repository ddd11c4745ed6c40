#include "net/crypto.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

namespace qv::net {

namespace {

// SHA-256, or HMAC-SHA-256 when a key is given, through Windows CNG. Every call is checked: a
// failing one is an error, never an all-zero digest.
Result<Digest> cng_sha256(std::string_view message, const std::string_view* key) {
    const char* what = key ? "HMAC-SHA-256" : "SHA-256";
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!BCRYPT_SUCCESS(status))
        return fail("{} is not available (status 0x{:08x})", what,
                    static_cast<unsigned long>(status));
    Digest digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    auto* secret = key ? reinterpret_cast<PUCHAR>(const_cast<char*>(key->data())) : nullptr;
    ULONG secret_size = key ? static_cast<ULONG>(key->size()) : 0;
    status = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, secret, secret_size, 0);
    if (BCRYPT_SUCCESS(status)) {
        status = ::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                  static_cast<ULONG>(message.size()), 0);
        if (BCRYPT_SUCCESS(status))
            status = ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
        ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!BCRYPT_SUCCESS(status))
        return fail("{} failed (status 0x{:08x})", what, static_cast<unsigned long>(status));
    return digest;
}

} // namespace

Result<Digest> sha256(std::string_view bytes) {
    return cng_sha256(bytes, nullptr);
}

Result<Digest> hmac_sha256(std::string_view key, std::string_view message) {
    return cng_sha256(message, &key);
}

} // namespace qv::net
