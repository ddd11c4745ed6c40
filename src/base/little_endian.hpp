#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

// The unsigned 32-bit little-endian number at `at`; the caller has checked the four bytes exist.
inline std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) |
           (std::uint32_t{bytes[at + 2]} << 16) | (std::uint32_t{bytes[at + 3]} << 24);
}

// Writes `value` little-endian into the four bytes at `at`.
inline void store_le32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace qv
