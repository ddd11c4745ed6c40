#pragma once

#include <cstdint>
#include <string>

namespace qv::test {

inline const std::string k_anchor_bytes = "\xC1\xE8\x10";
inline const std::string k_mask_bytes = std::string("\x25\xFF\x7F\x00\x00", 5);

// The 21 bytes of a key block holding the three keys.
std::string key_block(std::uint32_t key1, std::uint32_t key2, std::uint32_t key3);

// `size` filler bytes (never forming a signature) with `bytes` placed at `at`.
std::string image_with(std::size_t size,
                       std::initializer_list<std::pair<std::size_t, std::string>> parts);

} // namespace qv::test
