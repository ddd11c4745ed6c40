#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::net {

using Digest = std::array<std::uint8_t, 32>;

// Fail only when the platform's implementation does; a digest is never made up.
Result<Digest> sha256(std::string_view bytes);
Result<Digest> hmac_sha256(std::string_view key, std::string_view message);

// Checks an ECDSA P-256 / SHA-256 signature (DER, as `openssl dgst -sha256 -sign` writes it) over
// `message` with a public key given as DER SubjectPublicKeyInfo. Fails with what is wrong: a key
// that is not a P-256 public key, a malformed signature, or one that does not match.
Result<> verify_ecdsa_p256(std::span<const std::uint8_t> public_key,
                           std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

// An ECDSA P-256 signature's two numbers as 32 big-endian bytes each (r, then s), from the strict
// DER form SEQUENCE { INTEGER r, INTEGER s }; nullopt for anything else (a longer or negative
// number, a needless leading zero, bytes after it). Windows CNG takes this form.
std::optional<std::array<std::uint8_t, 64>>
ecdsa_signature_numbers(std::span<const std::uint8_t> der);

} // namespace qv::net
