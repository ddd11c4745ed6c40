#pragma once

// Binary deltas of "file" entries: a delta is one zstd frame compressed with the player's current
// file (canonical for executables: its key bytes zeroed) as its reference prefix, and decodes to
// the entry's new bytes.

#include "base/error.hpp"
#include "hashing/file_hasher.hpp"
#include "net/http.hpp"
#include "protocol/manifest.hpp"
#include "update/downloader.hpp"
#include "update/sources.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace qv::update {

// Whether this build can apply deltas (the Windows build has no zstd decoder).
bool deltas_available();

// The largest current file a delta starts from: the file is held in memory while the new one is
// rebuilt, so larger files take the whole download (or their changed chunks).
inline constexpr std::uint64_t k_max_delta_reference_size = 512ull * 1024 * 1024;

// The delta of `patch` that starts from the file whose hash is `current_hash`, or nullptr.
const protocol::FileDelta* delta_starting_from(const protocol::FilePatch& patch,
                                               std::string_view current_hash);

// The bytes a delta for `path` starts from: the file, its key bytes zeroed when `canonical`.
// Refused above k_max_delta_reference_size.
Result<std::string> delta_reference(const std::filesystem::path& path, bool canonical);

// Writes to `output` (created or truncated) what the delta frame in `delta_file` decodes to with
// `reference` as its prefix. Fails, naming the delta, when the frame is damaged, ends early, or
// would decode to more than `size` bytes: decoding stops at that size.
Result<> apply_delta(std::span<const char> reference, const std::filesystem::path& delta_file,
                     const std::filesystem::path& output, std::uint64_t size);

// What a delta's download needs of the run.
struct DeltaDownload {
    const net::HttpClient& client;
    std::span<const protocol::MirrorRule> mirrors;
    TransferTally& tally;
    const net::ClientOptions& options;
    FailedServers* failed = nullptr;
};

// Rebuilds `destination` (where the entry's whole file would be downloaded) for `patch` from the
// delta that starts from the player's current file at `target` (its hash as `hasher` gives it:
// remembered, or read; canonical for executables), the delta downloaded beside `destination` and
// checked by its size and hash, the result by the entry's size and hash as a whole download is.
// False when no delta fits, or, with a warning saying why and nothing left at `destination`,
// when any step fails: the whole file is downloaded then.
bool rebuild_from_delta(const protocol::FilePatch& patch, const std::filesystem::path& target,
                        const std::filesystem::path& destination, hashing::FileHasher& hasher,
                        const DeltaDownload& download);

} // namespace qv::update
