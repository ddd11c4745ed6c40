#pragma once

#include "base/error.hpp"
#include "base/work_progress.hpp"
#include "hashing/blake3_tree.hpp"
#include "platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::hashing {

// BLAKE3 (standard 256-bit output, unkeyed) over bytes, as 64 lowercase hexadecimal digits.
std::string blake3_hex(std::span<const std::uint8_t> bytes);

// BLAKE3 over bytes handed over piece by piece: the same hash blake3_hex gives of the pieces
// joined.
class StreamHash {
public:
    StreamHash();
    ~StreamHash();
    StreamHash(const StreamHash&) = delete;
    StreamHash& operator=(const StreamHash&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    std::string finish() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// BLAKE3 of a file's whole content as 64 lowercase hexadecimal digits. A read that fails (a bad
// sector, say) is an error naming the byte it failed at, never a signal: files are read, not
// mapped.
Result<std::string> compute_file_hash(const std::filesystem::path& path,
                                      const WorkProgress& progress = {});

// A file's BLAKE3 and the values (blake3_tree.hpp, as hexadecimal) of its consecutive pieces of
// `chunk_size` bytes (a piece size; the last piece shorter, none for an empty file), read once.
struct ChunkedHash {
    std::string hash;
    std::vector<std::string> chunks;
};
Result<ChunkedHash> compute_chunked_hash(const std::filesystem::path& path,
                                         std::uint64_t chunk_size,
                                         const WorkProgress& progress = {});

// The values (blake3_tree.hpp) of the pieces of `piece_size` bytes of the first `length` bytes of
// `file`, opened at `path`, read on two threads; an error when a read fails or the file is
// shorter.
Result<std::vector<PieceValue>> compute_piece_values(platform::File& file,
                                                     const std::filesystem::path& path,
                                                     std::uint64_t length, std::uint64_t piece_size,
                                                     const WorkProgress& progress = {});

// Files from k_pieced_file_size bytes on are hashed as pieces of k_hash_piece_size bytes (the
// client index's chunks), whose values the hash cache keeps: a file rewritten in a few places is
// hashed again from the values of the pieces that did not change.
inline constexpr std::uint64_t k_hash_piece_size = 1024 * 1024;
inline constexpr std::uint64_t k_pieced_file_size = 8 * k_hash_piece_size;

// A file's plain hash and, for a file of k_pieced_file_size bytes or more, the values of its
// pieces of k_hash_piece_size bytes; `bytes_read` says how many bytes were read to find them.
struct PiecedHash {
    std::string hash;
    std::vector<PieceValue> pieces;
    std::uint64_t bytes_read = 0;
};
Result<PiecedHash> compute_pieced_hash(const std::filesystem::path& path,
                                       const WorkProgress& progress = {});

// Bytes of a file: `length` bytes from `offset` on.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The hash of the file at `path` after only the bytes of `rewritten` changed, its size then
// whatever it is now, given the values of its pieces (`pieces`, of k_hash_piece_size bytes) when
// it was `old_size` bytes long: the pieces the ranges touch and those whose length changed are
// read again, the rest taken from `pieces`. Values that do not fit `old_size`, or a file below
// k_pieced_file_size before or now, have the whole file read.
Result<PiecedHash> rehash_pieces(const std::filesystem::path& path,
                                 std::span<const PieceValue> pieces, std::uint64_t old_size,
                                 std::span<const ByteRange> rewritten);

// How a file whose bytes cannot be read is reported: "{name} is damaged (cannot be read: ...)",
// the reason's text in the brackets.
std::string unreadable_text(std::string_view name, const Error& reason);

} // namespace qv::hashing
