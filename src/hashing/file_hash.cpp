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

namespace {

// The hash of the `size` bytes of `file` (opened at `path`), with its pieces' values from
// k_pieced_file_size bytes on (hashed on two threads); smaller files are read in one stream.
Result<PiecedHash> pieced_hash_of(platform::File& file, const std::filesystem::path& path,
                                  std::uint64_t size, const WorkProgress& progress) {
    PiecedHash result;
    if (size >= k_pieced_file_size) {
        QV_TRY_ASSIGN(result.pieces,
                      compute_piece_values(file, path, size, k_hash_piece_size, progress));
        result.hash = hash_from_pieces(result.pieces);
        result.bytes_read = size;
        return result;
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::vector<std::byte> buffer(size < k_small_read_size ? k_small_read_size : k_read_size);
    std::uint64_t done = 0;
    while (true) {
        auto count = file.read_at(done, buffer);
        if (!count)
            return std::unexpected(read_error(count.error(), done));
        if (*count == 0)
            break;
        blake3_hasher_update(&hasher, buffer.data(), *count);
        done += *count;
    }
    if (progress)
        progress(done, done);
    result.hash = finish(hasher);
    result.bytes_read = done;
    return result;
}

std::uint64_t piece_count(std::uint64_t size) {
    return (size + k_hash_piece_size - 1) / k_hash_piece_size;
}

// Which pieces of a file now `size` bytes long must be read again: those the ranges touch, and
// those that did not exist, or had another length, when the file was `old_size` bytes long.
std::vector<bool> stale_pieces(std::uint64_t size, std::uint64_t old_size,
                               std::span<const ByteRange> rewritten) {
    std::uint64_t count = piece_count(size);
    std::vector<bool> stale(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t end = (i + 1) * k_hash_piece_size;
        stale[i] = std::min(end, size) != std::min(end, old_size);
    }
    for (const ByteRange& range : rewritten) {
        if (range.length == 0 || range.offset >= size)
            continue;
        std::uint64_t last = std::min(size, range.offset + range.length) - 1;
        for (std::uint64_t i = range.offset / k_hash_piece_size; i <= last / k_hash_piece_size; ++i)
            stale[i] = true;
    }
    return stale;
}

} // namespace

Result<PiecedHash> compute_pieced_hash(const std::filesystem::path& path,
                                       const WorkProgress& progress) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    return pieced_hash_of(file, path, size, progress);
}

Result<std::string> compute_file_hash(const std::filesystem::path& path,
                                      const WorkProgress& progress) {
    QV_TRY_ASSIGN(PiecedHash hashed, compute_pieced_hash(path, progress));
    return std::move(hashed.hash);
}

Result<PiecedHash> rehash_pieces(const std::filesystem::path& path,
                                 std::span<const PieceValue> pieces, std::uint64_t old_size,
                                 std::span<const ByteRange> rewritten) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    if (size < k_pieced_file_size || old_size < k_pieced_file_size ||
        pieces.size() != piece_count(old_size))
        return pieced_hash_of(file, path, size, {});
    std::vector<bool> stale = stale_pieces(size, old_size, rewritten);
    // Most of the file changed: read whole, on two threads.
    if (static_cast<std::uint64_t>(std::ranges::count(stale, true)) > stale.size() / 2)
        return pieced_hash_of(file, path, size, {});
    PiecedHash result;
    result.pieces.assign(pieces.begin(),
                         pieces.begin() + static_cast<std::ptrdiff_t>(
                                              std::min<std::size_t>(pieces.size(), stale.size())));
    result.pieces.resize(stale.size());
    std::vector<std::uint8_t> buffer;
    for (std::uint64_t i = 0; i < stale.size(); ++i) {
        if (!stale[i])
            continue;
        std::uint64_t at = i * k_hash_piece_size;
        buffer.resize(static_cast<std::size_t>(std::min(k_hash_piece_size, size - at)));
        auto read = file.read_at(at, std::as_writable_bytes(std::span(buffer)));
        if (!read)
            return std::unexpected(read_error(read.error(), at));
        if (*read < buffer.size())
            return fail("{} ended at byte {}, before the {} bytes it was to have", path_text(path),
                        at + *read, size);
        result.pieces[i] = piece_value(buffer, i, k_hash_piece_size);
        result.bytes_read += buffer.size();
    }
    result.hash = hash_from_pieces(result.pieces);
    return result;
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
