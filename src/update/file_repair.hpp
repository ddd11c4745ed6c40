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

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace qv::update {

inline constexpr const char* k_repair_target = "quorvane_patcher::patcher::repair";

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
    // missing; an install (installing: its statuses say so) leaves it for last, so that a folder
    // without it is one the install has not finished.
    std::string game_exe = {};
    bool installing = false;
    // The installation's saved patch id: an index that ends before it is older than the files
    // and nothing is repaired from it.
    std::uint32_t installed_id = 0;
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
// Returns the bytes fetched. The servers that fail are noted in `failed`, when given, and the
// servers it holds are asked last.
Result<std::uint64_t> repair_file(const RepairContext& context, const ClientIndex& index,
                                  const IndexedFile& file, TransferTally& tally,
                                  FailedServers* failed = nullptr);

// Whether a regular file itself (not a link to one) stands at `path`.
bool is_plain_file(const std::filesystem::path& path);

// Removes what a repair that was stopped left of the file `target` replaced (its second name).
void remove_stale_replaced(const std::filesystem::path& target);
// Removes the part a stopped repair left of `target`, once `target` is found intact.
void remove_stale_part(const std::filesystem::path& target);

} // namespace qv::update
