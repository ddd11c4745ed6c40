#pragma once

// Contents and client-index records for tests of hashing, the index and repairs.
#include "protocol/client_index.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::test {

// BLAKE3 of `text`, in hex.
std::string blake3_of(std::string_view text);

// `size` bytes that never repeat in a way that compresses, the same for the same `seed`.
std::string pattern(std::size_t size, std::uint32_t seed);

// The index's record of `content` at `path`, with the values of its `chunk_size` chunks when
// `chunked`.
protocol::IndexedFile indexed(const std::string& path, const std::string& content, bool chunked,
                              std::uint64_t chunk_size);

} // namespace qv::test
