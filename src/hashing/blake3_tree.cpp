#include "hashing/blake3_tree.hpp"

#include "base/hex.hpp"
#include "base/thread_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

// The compression function and its many-inputs-at-once form, as the BLAKE3 library builds them
// for this processor. Every build of it (the official C sources, or a static package made from
// them) defines them; the library keeps them out of its header.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
}

namespace qv::hashing {

namespace {

constexpr std::size_t k_block = 64;
constexpr std::size_t k_chunk = 1024;
constexpr std::uint32_t k_iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                   0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::uint8_t k_chunk_start = 1;
constexpr std::uint8_t k_chunk_end = 2;
constexpr std::uint8_t k_parent = 4;
constexpr std::uint8_t k_root = 8;
// Pieces are worked out in slices of about this many bytes, the slice's pieces shared between
// two threads, and each slice reported.
constexpr std::uint64_t k_slice_bytes = 64 * 1024 * 1024;

PieceValue value_of_words(const std::uint32_t words[8]) {
    PieceValue value;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            value[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    return value;
}

PieceValue parent_value(const PieceValue& left, const PieceValue& right, std::uint8_t flags) {
    std::uint8_t block[k_block];
    std::memcpy(block, left.data(), left.size());
    std::memcpy(block + left.size(), right.data(), right.size());
    std::uint32_t cv[8];
    std::memcpy(cv, k_iv, sizeof cv);
    blake3_compress_in_place(cv, block, k_block, 0, k_parent | flags);
    return value_of_words(cv);
}

// The value of a chunk shorter than 1 KiB (the last of a file), block by block.
PieceValue short_chunk_value(std::span<const std::uint8_t> bytes, std::uint64_t counter) {
    std::uint32_t cv[8];
    std::memcpy(cv, k_iv, sizeof cv);
    std::size_t blocks = std::max<std::size_t>(1, (bytes.size() + k_block - 1) / k_block);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::uint8_t block[k_block] = {};
        std::size_t length = std::min(k_block, bytes.size() - b * k_block);
        std::memcpy(block, bytes.data() + b * k_block, length);
        std::uint8_t flags = (b == 0 ? k_chunk_start : 0) | (b + 1 == blocks ? k_chunk_end : 0);
        blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(length), counter, flags);
    }
    return value_of_words(cv);
}

// The node over a power of two of values, pairs joined a level at a time, many at once.
PieceValue join_complete(std::vector<PieceValue> level, std::uint8_t top_flags) {
    std::vector<const std::uint8_t*> pairs;
    while (level.size() > 2) {
        pairs.clear();
        for (std::size_t i = 0; i < level.size(); i += 2)
            pairs.push_back(level[i].data());
        std::vector<PieceValue> above(level.size() / 2);
        blake3_hash_many(pairs.data(), pairs.size(), 1, k_iv, 0, false, k_parent, 0, 0,
                         above.front().data());
        level = std::move(above);
    }
    return level.size() == 1 ? level.front() : parent_value(level[0], level[1], top_flags);
}

// The node over values of which all but the last cover the same power of two of chunks: the
// left subtree holds the largest power of two of them that leaves one for the right.
PieceValue join(std::vector<PieceValue> values, std::uint8_t top_flags) {
    if (std::has_single_bit(values.size()))
        return join_complete(std::move(values), top_flags);
    std::size_t left = std::bit_floor(values.size() - 1);
    std::vector<PieceValue> right(values.begin() + static_cast<std::ptrdiff_t>(left), values.end());
    values.resize(left);
    return parent_value(join_complete(std::move(values), 0), join(std::move(right), 0), top_flags);
}

std::uint64_t piece_count(std::uint64_t size, std::uint64_t piece_size) {
    return (size + piece_size - 1) / piece_size;
}

} // namespace

bool is_piece_size(std::uint64_t piece_size) {
    return piece_size >= k_chunk && std::has_single_bit(piece_size);
}

PieceValue piece_value(std::span<const std::uint8_t> bytes, std::uint64_t index,
                       std::uint64_t piece_size) {
    std::uint64_t counter = index * (piece_size / k_chunk);
    std::size_t whole = bytes.size() / k_chunk;
    // A chunk shorter than 1 KiB ends the piece; an empty piece is one empty chunk.
    std::vector<PieceValue> chunks(whole + (bytes.size() % k_chunk != 0 || whole == 0 ? 1 : 0));
    std::vector<const std::uint8_t*> inputs(whole);
    for (std::size_t i = 0; i < whole; ++i)
        inputs[i] = bytes.data() + i * k_chunk;
    if (whole > 0)
        blake3_hash_many(inputs.data(), whole, k_chunk / k_block, k_iv, counter, true, 0,
                         k_chunk_start, k_chunk_end, chunks.front().data());
    if (whole < chunks.size())
        chunks.back() = short_chunk_value(bytes.subspan(whole * k_chunk), counter + whole);
    return join(std::move(chunks), 0);
}

std::vector<PieceValue> piece_values(std::span<const std::uint8_t> bytes, std::uint64_t piece_size,
                                     const WorkProgress& progress) {
    auto shown = [&](std::size_t, std::uint64_t index,
                     std::vector<std::uint8_t>&) -> Result<std::span<const std::uint8_t>> {
        std::uint64_t at = index * piece_size;
        return bytes.subspan(at, std::min<std::uint64_t>(piece_size, bytes.size() - at));
    };
    return *piece_values(bytes.size(), piece_size, shown, progress);
}

Result<std::vector<PieceValue>> piece_values(std::uint64_t size, std::uint64_t piece_size,
                                             const PieceSource& source,
                                             const WorkProgress& progress) {
    std::uint64_t count = piece_count(size, piece_size);
    std::vector<PieceValue> values(count);
    std::vector<std::uint8_t> buffers[2];
    auto work_out = [&](std::size_t worker, std::uint64_t first, std::uint64_t end) -> Result<> {
        for (std::uint64_t i = first; i < end; ++i) {
            QV_TRY_ASSIGN(std::span<const std::uint8_t> bytes, source(worker, i, buffers[worker]));
            values[i] = piece_value(bytes, i, piece_size);
        }
        return {};
    };
    std::uint64_t per_slice = std::max<std::uint64_t>(2, k_slice_bytes / piece_size);
    ThreadPool helper(count > 1 ? 1 : 0);
    for (std::uint64_t first = 0; first < count; first += per_slice) {
        std::uint64_t end = std::min(count, first + per_slice);
        std::uint64_t middle = first + (end - first) / 2;
        auto helped = helper.submit([&, first, middle] { return work_out(1, first, middle); });
        Result<> own = work_out(0, middle, end);
        QV_TRY(helped.get());
        QV_TRY(own);
        if (progress)
            progress(std::min(end * piece_size, size), size);
    }
    return values;
}

std::string hash_from_pieces(std::span<const PieceValue> pieces) {
    PieceValue root = join({pieces.begin(), pieces.end()}, k_root);
    return hex_string(root);
}

} // namespace qv::hashing
