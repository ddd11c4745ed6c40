#include "hashing/file_hash.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::hashing {
namespace {

std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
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
    std::string big = pattern(3 * 1024 * 1024 + 5);
    test::write_text(dir / "big", big);
    EXPECT_EQ(compute_file_hash(dir / "big"),
              blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
    EXPECT_EQ(compute_file_hash(dir / "missing").error().message(), test::missing_file_text());
}

// The chunk list a client index holds: each piece's hash, the last piece shorter, and the whole
// file's hash beside them.
TEST(Blake3, ChunkedHashesAreThoseOfThePiecesAndTheWhole) {
    test::TempDir dir;
    constexpr std::size_t chunk = 64 * 1024;
    auto of = [](std::string_view text) {
        return blake3_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    for (std::size_t length : {std::size_t{0}, chunk, 3 * chunk + 17}) {
        SCOPED_TRACE(length);
        std::string content = pattern(length);
        test::write_text(dir / "file.bin", content);
        auto hashed = compute_chunked_hash(dir / "file.bin", chunk);
        ASSERT_TRUE(hashed) << hashed.error().message();
        EXPECT_EQ(hashed->hash, of(content));
        std::vector<std::string> expected;
        for (std::size_t at = 0; at < length; at += chunk)
            expected.push_back(of(std::string_view(content).substr(at, chunk)));
        EXPECT_EQ(hashed->chunks, expected);
    }
}

} // namespace
} // namespace qv::hashing
