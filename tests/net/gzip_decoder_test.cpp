/*
 * Round-trips data through the gzip decoder, feeding compressed bytes in pieces of a chosen size
 * and collecting what its handler receives. The helper stops at the first failed feed and then
 * records whether the decoder saw the end of the stream. The tests read these two outcomes
 * separately, because a truncated stream makes no feed fail.
 */
#include "net/gzip_decoder.hpp"
#include "support/gzip.hpp"

#include <gtest/gtest.h>
#include <string>

namespace qv::net {
namespace {

using test::gzip;

struct Decoded {
    Result<> result;
    std::string out;
    bool finished = false;
    std::size_t largest_piece = 0;
};

// Feeds `encoded` in pieces of `piece` bytes.
Decoded decode(const std::string& encoded, std::size_t piece, std::size_t limit = SIZE_MAX) {
    GzipDecoder decoder;
    Decoded decoded;
    auto take = [&](std::span<const char> chunk) -> Result<> {
        decoded.largest_piece = std::max(decoded.largest_piece, chunk.size());
        // Checked before appending, so `out` never grows past `limit`, even by part of a chunk.
        if (decoded.out.size() + chunk.size() > limit)
            return fail("over the limit");
        decoded.out.append(chunk.data(), chunk.size());
        return {};
    };
    for (std::size_t at = 0; at < encoded.size() && decoded.result; at += piece)
        decoded.result = decoder.feed(std::string_view(encoded).substr(at, piece), take);
    decoded.finished = decoder.finished();
    return decoded;
}

TEST(GzipDecoder, DecodesWhateverPiecesTheBodyArrivesIn) {
    std::string data;
    for (int i = 0; data.size() < (3u << 20); ++i)
        data += "line " + std::to_string(i % 1000) + "\n";
    const std::string encoded = gzip(data);
    // One-byte pieces split the gzip header and trailer across feeds; the last size hands over
    // everything at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, encoded.size()}) {
        Decoded decoded = decode(encoded, piece);
        ASSERT_TRUE(decoded.result) << piece << ": " << decoded.result.error().message();
        EXPECT_TRUE(decoded.finished) << piece;
        EXPECT_TRUE(decoded.out == data) << piece;
        EXPECT_LE(decoded.largest_piece, 256u << 10) << piece; // bounded, however much it inflates
    }
}

TEST(GzipDecoder, RefusesWhatIsNotOneWholeSoundStream) {
    const std::string encoded = gzip(std::string(100000, 'q'));
    std::string flipped = encoded;
    // A gzip stream ends with a four-byte CRC and a four-byte length, so the sixth byte from the
    // end lies in the CRC.
    flipped[flipped.size() - 6] ^= 0x55; // the checksum
    struct Case {
        const char* what;
        std::string bytes;
        bool fails;
        bool finished;
    };
    const Case cases[] = {
        {"not gzip", "plain text, not compressed", true, false},
        {"a damaged checksum", flipped, true, false},
        {"data after the end", encoded + "x", true, true},
        {"a stream cut short", encoded.substr(0, encoded.size() / 2), false, false},
    };
    for (const Case& c : cases) {
        Decoded decoded = decode(c.bytes, 4096);
        EXPECT_EQ(!decoded.result, c.fails) << c.what;
        EXPECT_EQ(decoded.finished, c.finished) << c.what;
    }
}

TEST(GzipDecoder, StopsWhereTheHandlerSays) {
    const std::string bomb = gzip(std::string(64u << 20, '\0'));
    // The whole body goes in with one feed, so the handler's error has to stop the decoding inside
    // that call.
    Decoded decoded = decode(bomb, bomb.size(), 1u << 20);
    ASSERT_FALSE(decoded.result);
    EXPECT_EQ(decoded.result.error().message(), "over the limit");
    EXPECT_LE(decoded.out.size(), 1u << 20);
}

} // namespace
} // namespace qv::net
