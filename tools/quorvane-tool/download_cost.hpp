#pragma once

// What a player downloads of a release, entry by entry: the published file whole, its
// precompressed sibling when the site holds one, or only the chunks of a large file that differ
// from the player's copy, the way the patcher chooses; beside what the whole files come to.

#include "base/error.hpp"
#include "protocol/client_index.hpp"
#include "protocol/manifest.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::tool {

struct EntryCost {
    std::uint32_t id = 0;
    std::string type; // "file", "grf", "delete"
    std::string path;
    std::uint64_t whole = 0;                 // the file or patch as published
    std::optional<std::uint64_t> compressed; // its .gz sibling, where the site holds one
    std::optional<std::uint64_t> chunks;     // the changed chunks, where the patcher takes them
    std::uint64_t downloaded() const;
};

struct DownloadCost {
    std::vector<EntryCost> entries;
    // The client index, fetched once when an entry comes as its changed chunks (0 otherwise).
    std::uint64_t index_bytes = 0;
    std::uint64_t whole_total() const;
    std::uint64_t total() const;
};

struct CostSources {
    std::span<const protocol::PatchEntry> entries; // those the player has not applied, in order
    std::optional<protocol::IndexReference> index_reference; // the manifest's
    const protocol::ClientIndex* index = nullptr;            // the one it names, when at hand
    std::filesystem::path site;     // the published files, by the last segment of their URLs
    std::filesystem::path client;   // the player's folder
    std::string patcher_executable; // its updates always come whole
};

// A file of the player's that cannot be read counts as one whose chunks all differ. An entry whose
// path an earlier entry of the run touches is counted whole (the file it starts from is not
// the player's).
DownloadCost download_cost(const CostSources& sources);

// One line per entry, then the totals.
void print_download_cost(const DownloadCost& cost);

} // namespace qv::tool
