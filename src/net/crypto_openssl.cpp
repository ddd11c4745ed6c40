#include "net/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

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

} // namespace qv::net
