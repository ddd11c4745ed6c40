/*
 * Computes SHA-256 and HMAC-SHA-256 digests and checks ECDSA P-256 signatures through Windows CNG.
 * Both digest functions go through one helper and differ only in whether a key is given.
 * Verification turns its DER inputs into the raw forms CNG takes, the key into a blob and the
 * signature into two 32-byte numbers, then hashes the message and checks the signature over that
 * digest. No state is kept between calls: algorithm providers are opened for one use and closed
 * after it.
 */
#include "net/crypto.hpp"

#include <cstring>
#include <memory>
#include <vector>
#include <windows.h>
// after windows.h, which they need
#include <bcrypt.h>
#include <wincrypt.h>

namespace qv::net {

namespace {

// SHA-256, or HMAC-SHA-256 when a key is given, through Windows CNG. Every call is checked: a
// failing one is an error, never an all-zero digest.
Result<Digest> cng_sha256(std::string_view message, const std::string_view* key) {
    const char* what = key ? "HMAC-SHA-256" : "SHA-256";
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    // The provider has to be opened with the HMAC flag for BCryptCreateHash to take a key, so the
    // mode is fixed here, before a hash exists.
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (!BCRYPT_SUCCESS(status))
        return fail("{} is not available (status 0x{:08x})", what,
                    static_cast<unsigned long>(status));
    Digest digest{};
    BCRYPT_HASH_HANDLE hash = nullptr;
    // CNG declares its input buffers non-const although it only reads them, hence the casts here
    // and for the message.
    auto* secret = key ? reinterpret_cast<PUCHAR>(const_cast<char*>(key->data())) : nullptr;
    ULONG secret_size = key ? static_cast<ULONG>(key->size()) : 0;
    // The null object buffer with size 0 lets CNG allocate the hash object itself and free it in
    // BCryptDestroyHash.
    status = ::BCryptCreateHash(algorithm, &hash, nullptr, 0, secret, secret_size, 0);
    // `status` carries the first failure out of the nested steps, so the hash and the provider are
    // released before it is turned into an error below.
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

namespace {

// The public point (X, Y) of a DER SubjectPublicKeyInfo that holds a P-256 key, as CNG's key blob.
Result<std::vector<std::uint8_t>> p256_key_blob(std::span<const std::uint8_t> der) {
    CERT_PUBLIC_KEY_INFO* info = nullptr;
    DWORD size = 0;
    if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(),
                               static_cast<DWORD>(der.size()), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                               &info, &size))
        return fail("the public key is not a DER SubjectPublicKeyInfo");
    // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the structure, which the caller must
    // release with LocalFree. `curve` and `point` refer into that allocation, so the key bytes are
    // copied out before it goes.
    std::unique_ptr<CERT_PUBLIC_KEY_INFO, decltype(&::LocalFree)> owned(info, ::LocalFree);
    // The algorithm id-ecPublicKey with the curve prime256v1, and an uncompressed point.
    static constexpr BYTE k_p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    const CRYPT_OBJID_BLOB& curve = info->Algorithm.Parameters;
    const CRYPT_BIT_BLOB& point = info->PublicKey;
    // The curve parameter is still DER here, so it is compared with the whole encoding: tag 0x06,
    // length 0x08, then eight bytes. The point is 65 bytes, 0x04 and then 32 each for X and Y. Its
    // size is tested before pbData[0] is read, so an empty point fails without being read.
    if (std::string_view(info->Algorithm.pszObjId) != szOID_ECC_PUBLIC_KEY ||
        curve.cbData != sizeof(k_p256) || std::memcmp(curve.pbData, k_p256, sizeof(k_p256)) != 0 ||
        point.cbData != 65 || point.pbData[0] != 0x04)
        return fail("the public key is not an ECDSA P-256 key");
    // The blob is the header, with the magic and the size of one coordinate (32), followed
    // directly by X and Y. The point's leading 0x04 is not part of it.
    std::vector<std::uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof(header));
    std::memcpy(blob.data() + sizeof(header), point.pbData + 1, 64);
    return blob;
}

} // namespace

Result<> verify_ecdsa_p256(std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
    QV_TRY_ASSIGN(std::vector<std::uint8_t> blob, p256_key_blob(public_key));
    // Both inputs are parsed before this function opens a provider, so the early returns have
    // nothing to release.
    auto numbers = ecdsa_signature_numbers(signature);
    if (!numbers)
        return fail("the signature is not a DER ECDSA signature");
    QV_TRY_ASSIGN(
        Digest digest,
        sha256(std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
        return fail("ECDSA P-256 is not available");
    BCRYPT_KEY_HANDLE key = nullptr;
    NTSTATUS status = ::BCryptImportKeyPair(algorithm, nullptr, BCRYPT_ECCPUBLIC_BLOB, &key,
                                            blob.data(), static_cast<ULONG>(blob.size()), 0);
    bool verified = false;
    if (BCRYPT_SUCCESS(status)) {
        // CNG checks the signature against the digest, not the message, and takes r and s as 64
        // plain bytes. ECDSA has no padding, hence the null padding info.
        status =
            ::BCryptVerifySignature(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                    numbers->data(), static_cast<ULONG>(numbers->size()), 0);
        verified = BCRYPT_SUCCESS(status);
        ::BCryptDestroyKey(key);
    }
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    // A failed key import leaves `verified` false and so gives the same text as a mismatch.
    if (!verified)
        return fail("the signature does not match");
    return {};
}

} // namespace qv::net
