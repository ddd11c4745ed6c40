#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Decodes standard-alphabet base64 (RFC 4648) strictly: padding required, "=" only at the end,
// unused bits of the last symbol zero, nothing outside the alphabet (no whitespace). Errors:
// "Invalid symbol {byte}, offset {pos}.", "Invalid input length: {len}",
// "Invalid last symbol {byte}, offset {pos}.", "Invalid padding".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Standard-alphabet base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

} // namespace qv
