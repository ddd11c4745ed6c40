#pragma once

#include "base/error.hpp"
#include "hashing/file_hasher.hpp"
#include "hosted_files.hpp"
#include "manifest_file.hpp"
#include "progress_line.hpp"
#include "protocol/client_index.hpp"
#include "release_plan.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace qv::tool {

struct IndexSources {
    const ClientFiles* client = nullptr; // the client as players hold it after the release
    std::uint32_t last_id = 0;
    // The index of the release before, and the game paths this release changes: an unchanged
    // file it lists with the same size is taken from it without reading the file again.
    const protocol::ClientIndex* earlier = nullptr;
    const std::set<std::string>* changed = nullptr;
    hashing::FileHasher* hasher = nullptr; // over the client's folder: the executables' hashes
    ProgressLine* progress = nullptr;
};

// Every file of the client with its size, hashes and, above protocol::k_chunked_file_size, the
// hashes of its chunks.
Result<protocol::ClientIndex> build_client_index(const IndexSources& sources);

// The index the manifest names, when it is a file of `site` (its URL under `base_url`) with the
// hash the manifest gives; nullopt when there is none, it cannot be read, or it was changed.
std::optional<protocol::ClientIndex> earlier_client_index(const Json& manifest,
                                                          const std::filesystem::path& site,
                                                          const std::string& base_url);

// Publishes each file's bytes as SITE/blobs/CONTENT (a blob already there stays while it holds
// them) and the index under a name carrying its hash; returns the manifest's "client_index"
// record for it. A dry run only makes the record.
Result<Json> publish_client_index(const protocol::ClientIndex& index, const ClientFiles& client,
                                  const std::filesystem::path& site, const std::string& base_url,
                                  bool dry_run, HostedFiles& hosted);

} // namespace qv::tool
