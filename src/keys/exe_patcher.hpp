#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace qv::keys {

inline constexpr const char* k_exe_patcher_target = "quorvane_patcher::patcher::exe_patcher";

// The three network obfuscation keys of the game client.
struct ObfuscationKeys {
    std::uint32_t key1 = 0;
    std::uint32_t key2 = 0;
    std::uint32_t key3 = 0;
};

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

// The offset of the key block's first byte, or nullopt.
std::optional<std::size_t> find_key_block(std::span<const std::uint8_t> image);

// BLAKE3 of the executable with the key block's twelve key bytes set to zero (the file as it is
// when it has no block): the same whatever keys it carries.
Result<std::string> canonical_exe_hash(const std::filesystem::path& path);

// Writes the keys into the key block: the whole file goes to "<name>.exe.tmp" and is renamed
// over the executable.
Result<> patch_exe_keys(const std::filesystem::path& exe_path, const ObfuscationKeys& keys);

} // namespace qv::keys
