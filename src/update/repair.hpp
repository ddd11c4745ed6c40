#pragma once

#include "base/error.hpp"
#include "hashing/file_hasher.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "update/client_index.hpp"
#include "update/downloader.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv::update {

inline constexpr const char* k_repair_target = "quorvane_patcher::patcher::repair";

// Fetches the index the manifest names (from its URL, then its mirrors) and refuses it unless its
// size and hash are the manifest's.
Result<ClientIndex>
fetch_client_index(const net::HttpClient& client, const Manifest& manifest,
                   const net::ClientOptions& options = net::manifest_client_options());

// What a check and repair works with.
struct RepairContext {
    const net::HttpClient& client;
    const Manifest& manifest;
    std::filesystem::path game_dir;
    hashing::FileHasher& hasher;
    UpdateProgress& progress;
    net::ClientOptions options = net::download_client_options();
    // Waited before the servers are asked again for a range none of them delivered.
    std::span<const std::chrono::milliseconds> retry_delays = k_retry_delays;
    // The game executable's game path. Every check puts it back from the index when it is
    // missing; an install leaves it for last (leave_game_exe), so that a folder without it is
    // one the install has not finished.
    std::string game_exe = {};
    bool leave_game_exe = false;
    // Where a replaced file's old bytes go to be removed later (freeing a large file's blocks
    // holds up the flush after the rename); without it they are freed at once.
    platform::DeferredRemovals* removals = nullptr;
};

// The name a repair builds `target` under before it renames it into place; a stopped repair's
// verified chunks in it are kept.
std::filesystem::path repair_part_path(const std::filesystem::path& target);

// Writes the index's `file` at its place in the game directory: each chunk from the part a
// stopped repair left, else from the file that stands there, when it matches the index, else
// from byte ranges of its blob (the whole blob where the server ignores ranges, or for a file
// without chunks); every fetched chunk and then the whole file is checked before the rename.
// Nothing is deleted: only a folder standing at the file's place, when empty, is removed.
// Returns the bytes fetched.
Result<std::uint64_t> repair_file(const RepairContext& context, const ClientIndex& index,
                                  const IndexedFile& file, TransferTally& tally);

enum class CheckScope {
    Vouched,    // the manifest's file_hashes, through the hash cache: every run
    Everything, // every file of the index, each read afresh: /repair and an install
};

struct CheckOutcome {
    std::size_t checked = 0;
    std::size_t repaired = 0;
    std::uint64_t fetched = 0; // bytes of blobs
};

// Checks the files of `scope` and repairs each that is missing or differs from the index (the
// index is fetched only then, for Vouched). A vouched file the index does not hold is checked as
// the final check does: missing, it is skipped; different, it fails the run. Files the index
// does not name are never touched, nor the running patcher's own executable. Files are repaired
// in the index's order.
Result<CheckOutcome> check_and_repair(const RepairContext& context, CheckScope scope,
                                      const ClientIndex* index = nullptr);

} // namespace qv::update
