#pragma once

// The decoded form of the client index kept in the game folder, which a start reads in place of
// decoding the index's text again (a client of many files makes that text large):
//   "QVDECIX1" (8 bytes), then little-endian numbers:
//   text_size u64, text_hash (32 bytes: the BLAKE3 of the index text it was decoded from),
//   last_id u32, chunk_size u64, file_count u32,
//   per file: path_size u32, path (UTF-8), size u64, hash (32 bytes), content (32 bytes),
//             chunk_count u32, chunk values (32 bytes each),
//   code (32 bytes): hashing::authentication_code over everything before it, with the hash
//   cache's key.
// It stands for the index the manifest names only while text_size and text_hash are the
// manifest's and the code verifies; written only from an index decoded from such a text, it
// holds what decoding that text gives. Anything else (another version, a damaged or foreign file)
// counts as absent and the text is decoded again.

#include "hashing/hash_cache.hpp"
#include "protocol/client_index.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::update {

inline constexpr const char* k_decoded_index_file_name = "patcher_client_index.bin";

std::string encode_decoded_index(const protocol::ClientIndex& index,
                                 const protocol::IndexReference& reference,
                                 const hashing::CacheKey& key);
// The index the bytes hold when they are a decoded form of `reference`'s text made with `key`;
// nullopt otherwise.
std::optional<protocol::ClientIndex> decode_decoded_index(std::string_view bytes,
                                                          const protocol::IndexReference& reference,
                                                          const hashing::CacheKey& key);

// The decoded form kept in `game_dir`, when it stands for `reference`.
std::optional<protocol::ClientIndex> read_decoded_index(const std::filesystem::path& game_dir,
                                                        const protocol::IndexReference& reference,
                                                        const hashing::CacheKey& key);
// Keeps `index`, decoded from `reference`'s text, in `game_dir`. Only time depends on it: a
// failure is logged and the text is decoded again next start.
void keep_decoded_index(const std::filesystem::path& game_dir, const protocol::ClientIndex& index,
                        const protocol::IndexReference& reference, const hashing::CacheKey& key);

} // namespace qv::update
