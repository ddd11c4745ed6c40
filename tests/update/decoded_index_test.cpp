/*
 * Checks the stored form of a decoded client index: it must give back the same index for the
 * reference and key it was made with, and be refused for anything else. The first tests go through
 * the encoder and then spoil its output or the arguments. The last one builds the bytes by hand
 * and authenticates them with the right key, so that the decoder's own bounds checks are reached.
 */
#include "base/hex.hpp"
#include "update/decoded_index.hpp"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

const hashing::CacheKey k_key = hashing::derive_cache_key("material");

// Hashes are written as 64 hex digits, which stand for 32 bytes.
std::string digits(char digit) {
    return std::string(64, digit);
}

// The first file is 5 bytes longer than one chunk and so lists two chunk hashes; the second is
// shorter than a chunk, lists none and has a path outside ASCII.
protocol::ClientIndex sample_index() {
    return {
        .last_id = 7,
        .chunk_size = 1 << 20,
        .files = {{"data.grf", (1 << 20) + 5, digits('a'), digits('b'), {digits('c'), digits('d')}},
                  {"BGM/넋.mp3", 3, digits('e'), digits('f'), {}}}};
}

const protocol::IndexReference k_reference{"https://files.test/index.json", 1234, digits('9')};

TEST(DecodedIndex, GivesBackTheIndexItWasMadeFrom) {
    std::string bytes = encode_decoded_index(sample_index(), k_reference, k_key);
    auto decoded = decode_decoded_index(bytes, k_reference, k_key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, sample_index());
    protocol::ClientIndex empty{.last_id = 0, .chunk_size = 1 << 16, .files = {}};
    EXPECT_EQ(
        decode_decoded_index(encode_decoded_index(empty, k_reference, k_key), k_reference, k_key),
        empty);
}

// Another index, another key, or any byte changed, cut off or added: it stands for nothing.
TEST(DecodedIndex, StandsOnlyForItsOwnTextAndKey) {
    const std::string bytes = encode_decoded_index(sample_index(), k_reference, k_key);
    // Each altered reference differs in one field only, so hash and size are each shown to matter.
    protocol::IndexReference other_hash = k_reference;
    other_hash.hash = digits('8');
    protocol::IndexReference other_size = k_reference;
    other_size.size += 1;
    EXPECT_FALSE(decode_decoded_index(bytes, other_hash, k_key));
    EXPECT_FALSE(decode_decoded_index(bytes, other_size, k_key));
    EXPECT_FALSE(decode_decoded_index(bytes, k_reference, hashing::derive_cache_key("other")));
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string changed = bytes;
        // Flipping a bit guarantees a different byte, whatever was there before.
        changed[at] ^= 0x10;
        EXPECT_FALSE(decode_decoded_index(changed, k_reference, k_key)) << "byte " << at;
        EXPECT_FALSE(
            decode_decoded_index(std::string_view(bytes).substr(0, at), k_reference, k_key))
            << "cut at " << at;
    }
    EXPECT_FALSE(decode_decoded_index(bytes + "x", k_reference, k_key));
}

// Bytes that carry a valid code but counts their length cannot hold are refused, never read past
// their end (a patcher of another version, a fault of its own).
TEST(DecodedIndex, CountsPastTheEndAreRefusedEvenWithAValidCode) {
    std::string header = "QVDECIX1";
    // Little-endian: number(1 << 20, 8) gives 00 00 10 00 00 00 00 00.
    auto number = [](std::uint64_t value, int width) {
        std::string out;
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<char>(value >> (8 * i)));
        return out;
    };
    // The layout holds the reference's hash as 32 raw bytes, not as hex text.
    std::string raw_hash(32, '\0');
    parse_hex(k_reference.hash,
              std::span(reinterpret_cast<std::uint8_t*>(raw_hash.data()), raw_hash.size()));
    // Size and hash match `k_reference`, so a case below is not refused for belonging to another
    // index.
    std::string top =
        header + number(k_reference.size, 8) + raw_hash + number(7, 4) + number(1 << 20, 8);
    std::string file_fields = number(5, 8) + std::string(64, 'h');
    struct Case {
        const char* what;
        std::string body;
    };
    // Each count promises more than follows: 0xffffffff files with no bytes left, a path of
    // 16,777,215 bytes where one is given, or 1000 chunk hashes where there are none.
    const Case cases[] = {
        {"file count", top + number(0xffffffff, 4)},
        {"path size", top + number(1, 4) + number(0xffffff, 4) + "a" + file_fields + number(0, 4)},
        {"chunk count", top + number(1, 4) + number(1, 4) + "a" + file_fields + number(1000, 4)},
        {"missing fields", top + number(1, 4) + number(1, 4) + "a"},
        {"header cut", header + number(k_reference.size, 8)},
    };
    for (const Case& c : cases) {
        std::string bytes = c.body;
        // The code covers the whole body and is appended to it. Key and label must be those the
        // decoder uses, or the good case below would be refused as well.
        auto code = hashing::authentication_code(
            k_key, "decoded client index",
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        bytes.append(reinterpret_cast<const char*>(code.data()), code.size());
        EXPECT_FALSE(decode_decoded_index(bytes, k_reference, k_key)) << c.what;
    }
    // The same layout with consistent counts is taken, so the cases fail on their counts alone.
    std::string good = top + number(1, 4) + number(1, 4) + "a" + file_fields + number(0, 4);
    auto code = hashing::authentication_code(
        k_key, "decoded client index",
        std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
    good.append(reinterpret_cast<const char*>(code.data()), code.size());
    auto taken = decode_decoded_index(good, k_reference, k_key);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->files.size(), 1u);
    EXPECT_EQ(taken->files[0].path, "a");
    EXPECT_EQ(taken->files[0].size, 5u);
}

} // namespace
} // namespace qv::update
