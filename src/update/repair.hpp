#pragma once

#include "base/error.hpp"
#include "hashing/hash_cache.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "protocol/client_index.hpp"
#include "protocol/manifest.hpp"
#include "update/file_repair.hpp"

#include <cstdint>
#include <string_view>

namespace qv::update {

// Fetches the index the manifest names (from its URL, then its mirrors) and refuses it unless its
// size and hash are the manifest's. The servers in `failed` are asked last, and those that fail
// are noted there, when given. Given a game folder, the index kept there is used when its size
// and hash are the manifest's, and a fetched one is kept there for the next start. Given the
// hash cache's key too, the index's decoded form is kept beside it (update/decoded_index) and
// read in place of decoding the text while it stands for the manifest's index.
Result<protocol::ClientIndex>
fetch_client_index(const net::HttpClient& client, const protocol::Manifest& manifest,
                   const net::ClientOptions& options = net::manifest_client_options(),
                   FailedServers* failed = nullptr, const std::filesystem::path& game_dir = {},
                   const std::optional<hashing::CacheKey>& key = std::nullopt);

// The index's file at the game path `path` (compared as Windows compares names), or nullptr.
const protocol::IndexedFile* find_indexed_file(const protocol::ClientIndex& index,
                                               std::string_view path);

// The index's file that the "file" entry `patch` writes, when the patch run may bring that file
// up to date by its changed chunks: the index ends at the entry's id or after (it is of the
// entry's release or a later one) and lists the entry's path with the entry's size and hash, so
// its chunk values are those of the very bytes the entry downloads; and the file is large enough
// to have chunks. An index of an earlier release, or one whose file there has other bytes (a
// later entry changed it again), does not describe the entry's file: nullptr.
const protocol::IndexedFile* chunked_file_of(const protocol::ClientIndex& index,
                                             const protocol::FilePatch& patch);
// Whether fetching the index `reference` names may pay for `patch`: it is smaller than the file.
bool may_fetch_index_for(const protocol::IndexReference& reference,
                         const protocol::FilePatch& patch);

enum class CheckScope {
    // The manifest's file_hashes and, when the index is the installed release's (its last id is
    // the context's installed_id), every other file of the index, all through the hash cache:
    // every run
    Vouched,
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
                                      const protocol::ClientIndex* index = nullptr);

} // namespace qv::update
