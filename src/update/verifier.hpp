#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "config/app_log.hpp"
#include "hashing/file_hasher.hpp"
#include "protocol/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::update {

inline constexpr const char* k_verifier_target = "quorvane_patcher::patcher::verifier";
using config::k_app_target; // the final check logs as part of the patch run

// ["a", "b"]: the accepted hashes as the final check's error lists them.
std::string quoted_list(const std::vector<std::string>& hashes);

// Whether the file's BLAKE3 hash equals `expected` (ASCII case-insensitive, no trimming).
Result<bool> verify_hash(const std::filesystem::path& path, const std::string& expected);

// Whether the file exists, has exactly `size` bytes and the expected hash. Errors only when the
// file system cannot be read.
Result<bool> verify_file(const std::filesystem::path& path, const std::string& expected,
                         std::uint64_t size);

// Checks the manifest's file_hashes after a patch run; executables by their canonical hash.
Result<> verify_final_hashes(const std::filesystem::path& game_dir,
                             const protocol::Manifest* manifest, hashing::FileHasher& hasher);

} // namespace qv::update
