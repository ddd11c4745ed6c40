#include "hashing/file_hash.hpp"

#include "base/hex.hpp"
#include "hashing/blake3_tree.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <blake3.h>
#include <vector>

namespace qv::hashing {

namespace {
// Files from this size on are hashed straight from a read-only memory map (measured faster than
// 1 MiB reads on these machines, see bench/hash.py); smaller ones through one 64 KiB buffer.
constexpr std::uint64_t k_small_file_size = 16384;
constexpr std::size_t k_small_read_size = 64 * 1024;
// Files from this size on are hashed as pieces of this size on two threads.
constexpr std::uint64_t k_piece_size = 1024 * 1024;
constexpr std::uint64_t k_pieces_file_size = 8 * k_piece_size;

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

Result<std::string> compute_file_hash(const std::filesystem::path& path,
                                      const WorkProgress& progress) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::error_code code;
    if (size >= k_small_file_size && std::filesystem::is_regular_file(path, code)) {
        file.close();
        QV_TRY_ASSIGN(platform::MappedFile mapped, platform::MappedFile::open(path));
        auto bytes = mapped.bytes();
        if (size >= k_pieces_file_size)
            return hash_from_pieces(piece_values(bytes, k_piece_size, progress));
        blake3_hasher_update(&hasher, bytes.data(), bytes.size());
        if (progress)
            progress(bytes.size(), bytes.size());
        return finish(hasher);
    }
    std::vector<std::byte> buffer(k_small_read_size);
    while (true) {
        QV_TRY_ASSIGN(std::size_t count, file.read(buffer));
        if (count == 0)
            break;
        blake3_hasher_update(&hasher, buffer.data(), count);
    }
    return finish(hasher);
}

Result<ChunkedHash> compute_chunked_hash(const std::filesystem::path& path,
                                         std::uint64_t chunk_size, const WorkProgress& progress) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    file.close();
    ChunkedHash result;
    if (size == 0) {
        result.hash = blake3_hex({});
        return result;
    }
    QV_TRY_ASSIGN(platform::MappedFile mapped, platform::MappedFile::open(path));
    auto bytes = mapped.bytes();
    std::vector<PieceValue> values = piece_values(bytes, chunk_size, progress);
    result.hash = values.size() > 1 ? hash_from_pieces(values) : blake3_hex(bytes);
    for (const PieceValue& value : values)
        result.chunks.push_back(hex_string(value));
    return result;
}

} // namespace qv::hashing
