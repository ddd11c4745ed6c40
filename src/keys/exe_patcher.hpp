#pragma once

#include "base/error.hpp"
#include "hashing/exe_hash.hpp"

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

// Writes the keys into the key block: the whole file goes to "<name>.exe.tmp" and is renamed
// over the executable.
Result<> patch_exe_keys(const std::filesystem::path& exe_path, const ObfuscationKeys& keys);

} // namespace qv::keys
