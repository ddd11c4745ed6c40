#pragma once

#include "base/error.hpp"
#include "hashing/exe_hash.hpp"
#include "protocol/auth.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace qv::keys {

inline constexpr const char* k_exe_patcher_target = "quorvane_patcher::patcher::exe_patcher";

// Writes the keys into the key block: the whole file goes to "<name>.exe.tmp" and is renamed
// over the executable.
Result<> patch_exe_keys(const std::filesystem::path& exe_path,
                        const protocol::ObfuscationKeys& keys);

} // namespace qv::keys
