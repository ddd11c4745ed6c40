#include "base/hex.hpp"
#include "hashing/blake3_tree.hpp"
#include "hashing/file_hash.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace qv::hashing {
namespace {

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Blake3, FileHashesMatchKnownVectorsAcrossTheSmallFileBoundary) {
    test::TempDir dir;
    struct Case {
        std::string content;
        const char* hash;
    };
    const Case cases[] = {
        {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
        {pattern(16383), "7529418ecb789a30254899f229522ccde05234d2019c5ec5072bc4685a57658d"},
        {pattern(16384), "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    };
    for (const Case& c : cases) {
        test::write_text(dir / "file", c.content);
        EXPECT_EQ(compute_file_hash(dir / "file"), c.hash) << c.content.size();
        EXPECT_EQ(blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(c.content.data()),
                                       c.content.size())),
                  c.hash);
    }
    // Below and above the size from which files are hashed as pieces on two threads.
    for (std::size_t length : {3 * 1024 * 1024 + 5, 9 * 1024 * 1024 + 5}) {
        std::string big = pattern(length);
        test::write_text(dir / "big", big);
        EXPECT_EQ(compute_file_hash(dir / "big"), blake3_hex(as_bytes(big))) << length;
    }
    EXPECT_EQ(compute_file_hash(dir / "missing").error().message(), test::missing_file_text());
}

// However the bytes are cut (empty pieces, single bytes, pieces just below, at and beyond the
// size the stream hashes in), the hash is that of the bytes joined, at the end and midway.
TEST(Blake3, AStreamHashIsThatOfItsPiecesJoined) {
    std::string content = pattern(3 * 256 * 1024 + 4321);
    const std::size_t cuts[] = {0, 1, 1000, 256 * 1024 - 1, 256 * 1024, 0, 300 * 1024, 7};
    StreamHash stream;
    std::size_t at = 0;
    for (std::size_t i = 0; at < content.size(); ++i) {
        std::size_t length = std::min(cuts[i % std::size(cuts)], content.size() - at);
        stream.update(as_bytes(std::string_view(content).substr(at, length)));
        at += length;
        EXPECT_EQ(stream.finish(), blake3_hex(as_bytes(std::string_view(content).substr(0, at))))
            << at;
    }
    EXPECT_EQ(stream.finish(), blake3_hex(as_bytes(content)));
}

// The hash from the pieces' values is the library's hash of the whole, whatever the sizes: a
// last piece that is a chunk, one byte, or a few blocks; pieces of one chunk and of many; files
// of two pieces, of a power of two of them and of more than one slice (64 MiB).
TEST(Blake3Tree, TheHashFromThePiecesIsTheHashOfTheWhole) {
    struct Case {
        std::size_t size;
        std::uint64_t piece;
    };
    const Case cases[] = {
        {1025, 1024},
        {2048, 1024},
        {3 * 1024 + 1, 1024},
        {5 * 1024, 2048},
        {4 * 65536, 65536},
        {3 * 65536 + 17, 65536},
        {5 * 65536 + 200, 65536},
        {65 * 1048576 + 3, 1048576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in pieces of " << c.piece);
        std::string content = pattern(c.size);
        auto values = piece_values(as_bytes(content), c.piece);
        ASSERT_EQ(values.size(), (c.size + c.piece - 1) / c.piece);
        EXPECT_EQ(hash_from_pieces(values), blake3_hex(as_bytes(content)));
        std::size_t last = values.size() - 1;
        EXPECT_EQ(piece_value(as_bytes(content).subspan(last * c.piece), last, c.piece),
                  values[last]);
    }
}

// A changed piece changes its own value only, and the values of the pieces as they were give
// the old hash back: what a repair relies on.
TEST(Blake3Tree, AChangedPieceChangesOnlyItsValue) {
    constexpr std::uint64_t piece = 65536;
    std::string content = pattern(7 * piece + 100);
    auto before = piece_values(as_bytes(content), piece);
    content[2 * piece + 5] ^= 1;
    auto after = piece_values(as_bytes(content), piece);
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(before[i] == after[i], i != 2) << i;
    EXPECT_EQ(hash_from_pieces(after), blake3_hex(as_bytes(content)));
    after[2] = before[2];
    content[2 * piece + 5] ^= 1;
    EXPECT_EQ(hash_from_pieces(after), blake3_hex(as_bytes(content)));
    EXPECT_FALSE(is_piece_size(3000));
    EXPECT_FALSE(is_piece_size(512));
    EXPECT_TRUE(is_piece_size(1024));
}

// A source that fails (a read error) stops the work with its error, that of the earliest failing
// piece, wherever in the slices and on whichever of the two threads it fails.
TEST(Blake3Tree, TheEarliestErrorOfThePiecesSourceIsTheResult) {
    constexpr std::uint64_t piece = 1024;
    std::string content = pattern(70 * 1024 * 1024 + 5); // more than one slice of 64 MiB
    std::uint64_t count = (content.size() + piece - 1) / piece;
    const std::vector<std::vector<std::uint64_t>> failing = {
        {0}, {7}, {count / 2}, {count - 1}, {3, 9}, {40000, 70000}, {}};
    for (const std::vector<std::uint64_t>& fails : failing) {
        SCOPED_TRACE(testing::Message() << (fails.empty() ? count : fails.front()));
        auto source = [&](std::size_t, std::uint64_t index,
                          std::vector<std::uint8_t>&) -> Result<std::span<const std::uint8_t>> {
            if (std::ranges::find(fails, index) != fails.end())
                return fail("piece {} cannot be read", index);
            std::uint64_t at = index * piece;
            return as_bytes(content).subspan(at,
                                             std::min<std::uint64_t>(piece, content.size() - at));
        };
        auto values = piece_values(content.size(), piece, source);
        if (fails.empty()) {
            ASSERT_TRUE(values);
            EXPECT_EQ(hash_from_pieces(*values), blake3_hex(as_bytes(content)));
        } else {
            ASSERT_FALSE(values);
            EXPECT_EQ(values.error().message(),
                      fmt::format("piece {} cannot be read", fails.front()));
        }
    }
}

// The chunk list a client index holds: each piece's value, the last piece shorter, and the whole
// file's hash beside them.
TEST(Blake3, ChunkedHashesAreThoseOfThePiecesAndTheWhole) {
    test::TempDir dir;
    constexpr std::size_t chunk = 64 * 1024;
    auto of = [](std::string_view text) { return blake3_hex(as_bytes(text)); };
    for (std::size_t length : {std::size_t{0}, chunk, 3 * chunk + 17}) {
        SCOPED_TRACE(length);
        std::string content = pattern(length);
        test::write_text(dir / "file.bin", content);
        auto hashed = compute_chunked_hash(dir / "file.bin", chunk);
        ASSERT_TRUE(hashed) << hashed.error().message();
        EXPECT_EQ(hashed->hash, of(content));
        std::vector<std::string> expected;
        for (std::size_t at = 0; at < length; at += chunk)
            expected.push_back(hex_string(piece_value(
                as_bytes(std::string_view(content).substr(at, chunk)), at / chunk, chunk)));
        EXPECT_EQ(hashed->chunks, expected);
    }
}

} // namespace
} // namespace qv::hashing
