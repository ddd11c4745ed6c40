#include "hashing/file_hash.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/blake3_tree.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <blake3.h>
#include <optional>
#include <vector>

namespace qv::hashing {

namespace {
// Files are read with ordinary reads, never through a memory map: a disk that fails to read a
// sector then gives an error to report and repair, where a mapped page would end the program
// with a signal (SIGBUS; on Windows EXCEPTION_IN_PAGE_ERROR). Reads of 1 MiB cost a copy a map
// does not (about a tenth more time for a warm 1 GiB file, bench/hash.py), and no page faults;
// a small file takes one read of 64 KiB.
constexpr std::size_t k_small_read_size = 64 * 1024;
constexpr std::size_t k_read_size = 1024 * 1024;
// Files from this size on are hashed as pieces of this size on two threads.
constexpr std::uint64_t k_piece_size = 1024 * 1024;
constexpr std::uint64_t k_pieces_file_size = 8 * k_piece_size;

// A failed read, told with where it failed: a bad sector spoils one place of a file.
Error read_error(const Error& cause, std::uint64_t offset) {
    return Error(fmt::format("{} (reading from byte {})", cause.message(), offset), cause);
}

std::string finish(blake3_hasher& hasher) {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex_string(out);
}
} // namespace

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    return finish(hasher);
}

// Bytes reach the hasher in pieces of this size, whatever pieces they come in: BLAKE3 hashes
// many chunks at once only within a piece, and one block after another where a piece ends inside
// a chunk (most of the time, for pieces of a few KiB).
constexpr std::size_t k_stream_piece = 256 * 1024;

struct StreamHash::State {
    blake3_hasher hasher;
    std::vector<std::uint8_t> pending; // less than a piece, not yet hashed
};

StreamHash::StreamHash() : m_state(std::make_unique<State>()) {
    blake3_hasher_init(&m_state->hasher);
    m_state->pending.reserve(k_stream_piece);
}

StreamHash::~StreamHash() = default;

void StreamHash::update(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t>& pending = m_state->pending;
    if (!pending.empty()) {
        std::size_t taken = std::min(k_stream_piece - pending.size(), bytes.size());
        pending.insert(pending.end(), bytes.begin(), bytes.begin() + taken);
        bytes = bytes.subspan(taken);
        if (pending.size() < k_stream_piece)
            return;
        blake3_hasher_update(&m_state->hasher, pending.data(), pending.size());
        pending.clear();
    }
    std::size_t whole = bytes.size() / k_stream_piece * k_stream_piece;
    blake3_hasher_update(&m_state->hasher, bytes.data(), whole);
    pending.insert(pending.end(), bytes.begin() + whole, bytes.end());
}

std::string StreamHash::finish() const {
    blake3_hasher copy = m_state->hasher; // finalizing leaves the state as it was
    blake3_hasher_update(&copy, m_state->pending.data(), m_state->pending.size());
    return qv::hashing::finish(copy);
}

Result<std::vector<PieceValue>> compute_piece_values(platform::File& file,
                                                     const std::filesystem::path& path,
                                                     std::uint64_t length, std::uint64_t piece_size,
                                                     const WorkProgress& progress) {
    // The second thread reads through a handle of its own (Windows serialises the reads on one
    // handle), opened on the same file.
    std::optional<platform::File> second;
    if (length > piece_size) {
        QV_TRY_ASSIGN(second, platform::File::open_read(path));
        QV_TRY_ASSIGN(platform::FileStamp first_stamp, file.stamp());
        QV_TRY_ASSIGN(platform::FileStamp second_stamp, second->stamp());
        if (first_stamp.device != second_stamp.device ||
            first_stamp.file_id != second_stamp.file_id)
            return fail("{} was replaced while it was read", path_text(path));
    }
    auto read_piece =
        [&](std::size_t worker, std::uint64_t index,
            std::vector<std::uint8_t>& buffer) -> Result<std::span<const std::uint8_t>> {
        std::uint64_t at = index * piece_size;
        buffer.resize(static_cast<std::size_t>(std::min(piece_size, length - at)));
        platform::File& reader = worker == 0 ? file : *second;
        auto read = reader.read_at(at, std::as_writable_bytes(std::span(buffer)));
        if (!read)
            return std::unexpected(read_error(read.error(), at));
        if (*read < buffer.size())
            return fail("{} ended at byte {}, before the {} bytes it was to have", path_text(path),
                        at + *read, length);
        return std::span<const std::uint8_t>(buffer);
    };
    return piece_values(length, piece_size, read_piece, progress);
}

Result<std::string> compute_file_hash(const std::filesystem::path& path,
                                      const WorkProgress& progress) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    if (size >= k_pieces_file_size) {
        QV_TRY_ASSIGN(std::vector<PieceValue> values,
                      compute_piece_values(file, path, size, k_piece_size, progress));
        return hash_from_pieces(values);
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::vector<std::byte> buffer(size < k_small_read_size ? k_small_read_size : k_read_size);
    std::uint64_t done = 0;
    while (true) {
        auto count = file.read(buffer);
        if (!count)
            return std::unexpected(read_error(count.error(), done));
        if (*count == 0)
            break;
        blake3_hasher_update(&hasher, buffer.data(), *count);
        done += *count;
    }
    if (progress)
        progress(done, done);
    return finish(hasher);
}

Result<ChunkedHash> compute_chunked_hash(const std::filesystem::path& path,
                                         std::uint64_t chunk_size, const WorkProgress& progress) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    ChunkedHash result;
    if (size <= chunk_size) {
        // One piece at most: its value is not the file's hash (the root is hashed otherwise).
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        auto read = file.read_at(0, std::as_writable_bytes(std::span(bytes)));
        if (!read)
            return std::unexpected(read_error(read.error(), 0));
        bytes.resize(*read);
        result.hash = blake3_hex(bytes);
        if (!bytes.empty())
            result.chunks.push_back(hex_string(piece_value(bytes, 0, chunk_size)));
        return result;
    }
    QV_TRY_ASSIGN(std::vector<PieceValue> values,
                  compute_piece_values(file, path, size, chunk_size, progress));
    result.hash = hash_from_pieces(values);
    for (const PieceValue& value : values)
        result.chunks.push_back(hex_string(value));
    return result;
}

std::string unreadable_text(std::string_view name, const Error& reason) {
    return fmt::format("{} is damaged (cannot be read: {})", name, reason.message());
}

} // namespace qv::hashing
