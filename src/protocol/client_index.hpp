#pragma once

// The client index, which the manifest's "client_index" names:
//   {"format": 2, "last_id": N, "chunk_size": BYTES,
//    "files": [{"path", "size", "hash", "content", "chunks"?: [value...]}...]}
// Each file's bytes are published once as "blobs/CONTENT" beside the index.

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::protocol {

// Where the manifest's client index lies: the manifest's signature covers its size and hash, and
// through them every byte a repair or an install fetches.
struct IndexReference {
    std::string url;
    std::uint64_t size = 0;
    std::string hash; // BLAKE3 of the index file
    friend bool operator==(const IndexReference&, const IndexReference&) = default;
};

// One file of the client as players hold it after a release.
struct IndexedFile {
    std::string path; // game path, "/"-separated
    std::uint64_t size = 0;
    std::string hash;    // what the check compares: the canonical hash for executables
    std::string content; // BLAKE3 of the bytes: names the blob that holds them
    // The BLAKE3 tree's value (hashing/blake3_tree.hpp) of each chunk_size piece of the bytes
    // (the last one shorter), from which `content` follows; empty for small files, which are
    // fetched whole.
    std::vector<std::string> chunks;
    friend bool operator==(const IndexedFile&, const IndexedFile&) = default;
};

// The client index, in the form at the top of this file.
struct ClientIndex {
    std::uint32_t last_id = 0; // the last manifest entry the client includes
    std::uint64_t chunk_size = 0;
    std::vector<IndexedFile> files;
    friend bool operator==(const ClientIndex&, const ClientIndex&) = default;
};

// The file of the game folder that keeps the last client index fetched (the bytes the manifest
// named), so that a start whose manifest names the same index again reads it from the disk.
inline constexpr const char* k_kept_index_file_name = "patcher_client_index.json";

inline constexpr std::uint64_t k_max_index_size = 64 * 1024 * 1024;
inline constexpr std::uint64_t k_index_chunk_size = 1024 * 1024;
// Files up to this size have no chunk list: a repair fetches them whole.
inline constexpr std::uint64_t k_chunked_file_size = 4 * 1024 * 1024;

// Refused, naming the problem: anything but the form above, a path that leaves the game directory
// or that Windows cannot store, two paths Windows takes for one, a hash that is not 64 hex digits,
// a chunk size that is not a power of two in 64 KiB..64 MiB, and a chunk list whose count does not
// cover the size, that has fewer than two chunks, or whose values do not give the content hash.
Result<ClientIndex> decode_client_index(std::string_view text);
std::string encode_client_index(const ClientIndex& index);

// The URL of the blob holding `file`'s bytes, beside the index at `index_url`.
std::string blob_url(const std::string& index_url, const IndexedFile& file);
// The blob's name on the file host, relative to the index's folder.
std::string blob_name(const IndexedFile& file);

// How many chunks of `chunk_size` bytes hold `size` bytes.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size);

} // namespace qv::protocol
