#pragma once

#include "base/error.hpp"
#include "base/work_progress.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace qv::hashing {

// BLAKE3 hashes a file as a tree over its 1 KiB chunks. Cut into pieces of a power of two of
// chunks, a file's pieces are subtrees of that tree: each piece has a chaining value (the node
// over its bytes, found from the bytes and the piece's position), and the file's hash follows
// from its pieces' values alone. So pieces can be hashed on several threads, a piece checked on
// its own, and a file changed in a few pieces hashed again from the values of the others.
using PieceValue = std::array<std::uint8_t, 32>;

// Whether pieces of `piece_size` bytes are subtrees: a power of two, at least one chunk.
bool is_piece_size(std::uint64_t piece_size);

// The value of piece `index` (counted from 0) of a file cut into pieces of `piece_size` bytes:
// `bytes` is that piece (the last piece of a file may be shorter; none is empty).
PieceValue piece_value(std::span<const std::uint8_t> bytes, std::uint64_t index,
                       std::uint64_t piece_size);

// The values of all pieces of `bytes`, worked out on two threads and reported in slices.
std::vector<PieceValue> piece_values(std::span<const std::uint8_t> bytes, std::uint64_t piece_size,
                                     const WorkProgress& progress = {});

// Where the bytes of piece `index` come from for the thread numbered `worker` (0 or 1): they
// are read into `buffer` (that thread's own, kept from piece to piece) or shown where they lie.
using PieceSource = std::function<Result<std::span<const std::uint8_t>>(
    std::size_t worker, std::uint64_t index, std::vector<std::uint8_t>& buffer)>;

// The same for `size` bytes that `source` hands over piece by piece, on two threads; the first
// error of the source (the earliest piece's) stops the work.
Result<std::vector<PieceValue>> piece_values(std::uint64_t size, std::uint64_t piece_size,
                                             const PieceSource& source,
                                             const WorkProgress& progress = {});

// The BLAKE3 hash (64 lowercase hexadecimal digits) of a file of at least two pieces, from its
// pieces' values in order.
std::string hash_from_pieces(std::span<const PieceValue> pieces);

} // namespace qv::hashing
