#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::hashing {

// The key block inside the game executable (offsets into the file, no format parsing):
//   anchor  C1 E8 10                 shr eax, 16
//   mask    25 FF 7F 00 00           and eax, 0x7FFF   starting at anchor+3 .. anchor+14
//   block   C7 41 04 <key1 u32 LE>   mov [ecx+4], key1  starting at mask+5 .. mask+154
//           C7 41 08 <key2 u32 LE>   mov [ecx+8], key2
//           C7 41 0C <key3 u32 LE>   mov [ecx+12], key3
// Only the first mask after an anchor is tried. A block whose keys are all zero yields to a
// complete block right behind it. Images shorter than 50 bytes have no block.
inline constexpr std::size_t k_key_block_size = 21;
inline constexpr std::size_t k_key_offsets[3] = {3, 10, 17};

// The executable's bytes; an error says "Failed to read executable: <path>".
Result<std::vector<std::uint8_t>> read_executable(const std::filesystem::path& path);

// The offset of the key block's first byte, or nullopt.
std::optional<std::size_t> find_key_block(std::span<const std::uint8_t> image);

// Sets the key block's twelve key bytes to zero, where the image has a block: the canonical image.
void zero_key_bytes(std::span<std::uint8_t> image);

// BLAKE3 of the executable with the key block's twelve key bytes set to zero (the file as it is
// when it has no block): the same whatever keys it carries.
Result<std::string> canonical_exe_hash(const std::filesystem::path& path);

} // namespace qv::hashing
