// ECDSA P-256 signatures as `openssl dgst -sha256 -sign` makes them, checked the same way on both
// platforms (OpenSSL on Linux, CNG on Windows, where this file also runs under Wine).
#include "base/base64.hpp"
#include "net/crypto.hpp"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

// Made with openssl: two P-256 keys and a P-384 one (DER SubjectPublicKeyInfo), and signatures
// by the first key over k_message: one whose r is 31 bytes long (about one in a hundred).
constexpr const char* k_key = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPzfY8+EPGg887c4DrANyw4s0RNzRcR"
                              "eJnkWNLPBRYP2a6PLC/obAjwAzUI7VHtijaLU1g4sVpUxG2E4L9Lsqcw==";
constexpr const char* k_other_key =
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE6FYsnrnymzh1ovNQYarE0rIs"
    "tzukClFjvgcbrgv967WMnFvDeeFOlkGW00UwZ5vD1eDPcaxn298IVmWm2oOBig==";
constexpr const char* k_p384_key =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE905GnfZWu4Y8+qe4uBgMlSfz6WYiWrrStPKfml4IeJuYUoaT1s0ROeWqYgzCu6"
    "7Vj2Qxux3qqwweH/0cy8Q6KQ11ROQAnOgEVyByBKGM+xYwBrTyVWBjirFxyshBQbWr";
constexpr const char* k_signature = "MEQCIEacLejuV8hh77pacsyb2re46AqnZVi03GtGaDN+qs7FAiBA4fiQXHB8"
                                    "KZJEBIEOnpUeoef0ENtR0pfGlPaF1er3fQ==";
constexpr const char* k_short_r_signature = "MEQCH1H3jUEsiKfwQZWalJ6hudaAkPl+jOrvpcNO9gVwJGcCIQCE"
                                            "jsUaOyzgc1Ojtn7PNqDaPr0LRx8rNhEk//TN42nWXA==";
constexpr std::string_view k_message = R"({"version":"1","patches":[]})";

std::vector<std::uint8_t> bytes(const char* base64) {
    auto decoded = base64_decode(base64);
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : std::vector<std::uint8_t>{};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(VerifyEcdsaP256, AcceptsOpensslSignaturesAndNothingElse) {
    EXPECT_TRUE(verify_ecdsa_p256(bytes(k_key), bytes_of(k_message), bytes(k_signature)));
    EXPECT_TRUE(verify_ecdsa_p256(bytes(k_key), bytes_of(k_message), bytes(k_short_r_signature)));

    std::string changed(k_message);
    changed[2] = 'V';
    struct Case {
        const char* what;
        std::vector<std::uint8_t> key;
        std::string message;
        std::vector<std::uint8_t> signature;
        const char* error;
    };
    std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
    const Case cases[] = {
        {"a changed byte", bytes(k_key), changed, bytes(k_signature),
         "the signature does not match"},
        {"another key", bytes(k_other_key), std::string(k_message), bytes(k_signature),
         "the signature does not match"},
        {"a P-384 key", bytes(k_p384_key), std::string(k_message), bytes(k_signature),
         "the public key is not an ECDSA P-256 key"},
        {"no key",
         {1, 2, 3},
         std::string(k_message),
         bytes(k_signature),
         "the public key is not a DER SubjectPublicKeyInfo"},
        {"a malformed signature", bytes(k_key), std::string(k_message), garbage, nullptr},
        {"an empty signature", bytes(k_key), std::string(k_message), {}, nullptr},
    };
    for (const Case& c : cases) {
        auto verified = verify_ecdsa_p256(c.key, bytes_of(c.message), c.signature);
        ASSERT_FALSE(verified) << c.what;
        if (c.error != nullptr) {
            EXPECT_EQ(verified.error().message(), c.error) << c.what;
        }
    }
}

TEST(EcdsaSignatureNumbers, ReadsOnlyStrictDer) {
    auto numbers = ecdsa_signature_numbers(bytes(k_short_r_signature));
    ASSERT_TRUE(numbers);
    EXPECT_EQ((*numbers)[0], 0); // r has 31 bytes: padded on the left
    EXPECT_EQ((*numbers)[1], 0x51);
    EXPECT_EQ((*numbers)[32], 0x84); // s had a leading zero before 0x84: dropped

    using Bytes = std::vector<std::uint8_t>;
    const Bytes refused[] = {
        {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}, // a byte after the sequence
        {0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01},       // negative r
        {0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01}, // needless leading zero
        {0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01},       // zero
        {0x30, 0x03, 0x02, 0x01, 0x01},                         // no s
        {0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01},       // not a sequence
    };
    for (const Bytes& der : refused)
        EXPECT_FALSE(ecdsa_signature_numbers(der));
    Bytes too_long = {0x30, 0x26, 0x02, 0x21};
    too_long.insert(too_long.end(), 33, 0x7F); // 33 bytes without a sign byte: too large
    too_long.insert(too_long.end(), {0x02, 0x01, 0x01});
    EXPECT_FALSE(ecdsa_signature_numbers(too_long));
}

} // namespace
} // namespace qv::net
