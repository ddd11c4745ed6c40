#pragma once

#include "base/error.hpp"
#include "hashing/file_hasher.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "protocol/client_index.hpp"
#include "protocol/manifest.hpp"
#include "update/downloader.hpp"
#include "update/progress.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace qv::update {

inline constexpr const char* k_repair_target = "quorvane_patcher::patcher::repair";

// What a check and repair works with.
struct RepairContext {
    const net::HttpClient& client;
    const protocol::Manifest& manifest;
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
    // The id the installation's state says it is at. An index that ends before it is older than
    // the files, and nothing is checked against it or repaired from it; an index of that very
    // release has every file of it checked by the vouched check too. Unknown: only the vouched
    // files, against any index.
    std::optional<std::uint32_t> installed_id = std::nullopt;
    // Where a replaced file's old bytes go to be removed later (freeing a large file's blocks
    // holds up the flush after the rename); without it they are freed at once.
    platform::DeferredRemovals* removals = nullptr;
    // The run's servers that failed (its downloads', the index fetch's, the repairs'), asked
    // last; without it, a check keeps its own.
    FailedServers* failed_servers = nullptr;
    // How a checked chunk reaches its place in the part (tests hand in a disk that fails).
    std::function<Result<>(platform::File& part, std::uint64_t offset,
                           std::span<const std::byte> bytes)>
        write_chunk = [](platform::File& part, std::uint64_t offset,
                         std::span<const std::byte> bytes) { return part.write_at(offset, bytes); };
};

// The name a repair builds `target` under before it renames it into place; a stopped repair's
// verified chunks in it are kept.
std::filesystem::path repair_part_path(const std::filesystem::path& target);

// Writes the index's `file` at its place in the game directory. A damaged file that can be
// written in place (a regular file of one name that this program may write now) has the chunks
// that differ from the index written into it at their offsets, fetched as byte ranges of its blob
// and each checked, and is then cut or extended to the index's size, flushed, and checked whole
// (its pieces the hash cache holds are read again only where they were written). Any other file
// is built as a copy under its part name: each chunk from the part a stopped repair left, else
// from the file that stands there, when it matches the index, else from byte ranges of its blob
// (the whole blob where the server ignores ranges, or for a file without chunks); every fetched
// chunk and then the whole copy is checked before the rename. Nothing is deleted: only a folder
// standing at the file's place, when empty, is removed.
// Returns the bytes fetched. The servers that fail are noted in `failed`, when given, and the
// servers it holds are asked last.
Result<std::uint64_t> repair_file(const RepairContext& context, const protocol::ClientIndex& index,
                                  const protocol::IndexedFile& file, TransferTally& tally,
                                  FailedServers* failed = nullptr, bool may_write_in_place = true);

// The bytes of the index's chunks of `file` that the file at its place in the game directory does
// not hold (a chunk it lacks or holds other bytes of), what repair_file would fetch for it; none
// when no plain file stands there, it cannot be read, or `file` has no chunks. The values read
// are left with the hash cache for the repair that follows.
std::optional<std::uint64_t> chunk_bytes_lacking(const RepairContext& context,
                                                 const protocol::ClientIndex& index,
                                                 const protocol::IndexedFile& file);
// The same for a file of `old_size` bytes whose pieces of `chunk_size` bytes have the values
// `values` (from its start; those past the index's size, or past what was read, are not used).
std::uint64_t chunk_bytes_lacking(const protocol::IndexedFile& file, std::uint64_t chunk_size,
                                  std::span<const hashing::PieceValue> values,
                                  std::uint64_t old_size);

// The free space the repair of `file` needs: what it grows by where it is repaired in place, its
// size where a copy is built.
std::uint64_t repair_space_needed(const std::filesystem::path& game_dir,
                                  const protocol::IndexedFile& file,
                                  bool may_write_in_place = true);

// Whether a regular file itself (not a link to one) stands at `path`.
bool is_plain_file(const std::filesystem::path& path);

// Removes what a repair that was stopped left of the file `target` replaced (its second name).
// Neither removal goes through a link below `game_dir`.
void remove_stale_replaced(const std::filesystem::path& game_dir,
                           const std::filesystem::path& target);
// Removes the part a stopped repair left of `target`, once `target` is found intact.
void remove_stale_part(const std::filesystem::path& game_dir, const std::filesystem::path& target);

// The file in the game directory whose presence says that a repair replaced files whose old
// bytes may still stand under their second names: made before the first second name, removed
// when the program ends, after the last. A run that ended before (killed, a power cut) leaves it.
inline constexpr const char* k_replaced_marker_name = "patcher_repair_leftovers.txt";
bool has_replaced_marker(const std::filesystem::path& game_dir);
// Hands the marker to the context's removals, behind the second names handed to them so far.
void remove_replaced_marker_later(const RepairContext& context);
// Removes the second names of every file of the index, then the marker.
void remove_replaced_leftovers(const std::filesystem::path& game_dir,
                               const protocol::ClientIndex& index);

} // namespace qv::update
