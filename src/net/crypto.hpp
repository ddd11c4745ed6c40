#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qv::net {

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3 (standard 256-bit output, unkeyed) over bytes, as 64 lowercase hexadecimal digits.
std::string blake3_hex(std::span<const std::uint8_t> bytes);

// BLAKE3 of a file's whole content as 64 lowercase hexadecimal digits.
Result<std::string> compute_file_hash(const std::filesystem::path& path);

// Fail only when the platform's implementation does; a digest is never made up.
Result<Digest> sha256(std::string_view bytes);
Result<Digest> hmac_sha256(std::string_view key, std::string_view message);

} // namespace qv::net
