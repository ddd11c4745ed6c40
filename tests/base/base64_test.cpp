/*
 * Checks decoding against a table of valid and invalid texts, including the exact error wording,
 * and encoding by a round trip through the decoder. Both sides use the standard alphabet with +
 * and /, and padding to a multiple of four symbols. An error names the offending symbol by its
 * byte value and its offset from zero.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Being a C string, result cannot express decoded bytes that contain a NUL.
struct DecodeCase {
    const char* text;
    const char* result; // decoded bytes, or the error text when `ok` is false
    bool ok;
};

// The unused-bits cases work out like this: QR== carries 12 bits for one byte, so the low four
// bits of R must be zero, but R is symbol 17, binary 010001. Q, symbol 16 or 010000, passes. The
// error shows R as 82, its ASCII value. In QUJ= the low two bits of J, symbol 9 or 001001, are at
// fault in the same way.
TEST(Base64Decode, FollowsTheStrictRules) {
    const DecodeCase cases[] = {
        {"", "", true},
        {"QQ==", "A", true},
        {"QUI=", "AB", true},
        {"QUJD", "ABC", true},
        {"QUJDRA==", "ABCD", true},
        {"+/+/", "\xfb\xff\xbf", true},
        // padding is mandatory
        {"QQ", "Invalid padding", false},
        {"QQ=", "Invalid padding", false},
        {"QUI", "Invalid padding", false},
        {"QUJDRA", "Invalid padding", false},
        // nonzero unused bits in the last symbol
        {"QR==", "Invalid last symbol 82, offset 1.", false},
        {"QUJ=", "Invalid last symbol 74, offset 2.", false},
        // one symbol left over after the last group of four
        {"Q", "Invalid input length: 1", false},
        {"QUJDR", "Invalid input length: 5", false},
        // characters outside the alphabet, and padding where it cannot stand
        {"QU\nJD", "Invalid symbol 10, offset 2.", false},
        {"QUJD\n", "Invalid symbol 10, offset 4.", false},
        {"QUJD QQ==", "Invalid symbol 32, offset 4.", false},
        {"=QQQ", "Invalid symbol 61, offset 0.", false},
        {"Q===", "Invalid symbol 61, offset 1.", false},
        {"QQ=A", "Invalid symbol 61, offset 2.", false},
        {"QQ==QQ==", "Invalid symbol 61, offset 2.", false},
        {"QUJD-_==", "Invalid symbol 45, offset 4.", false},
        {"QUJD\xc3\xa9", "Invalid symbol 195, offset 4.", false},
    };
    for (const DecodeCase& c : cases) {
        auto decoded = base64_decode(c.text);
        if (c.ok) {
            // ASSERT ends the test here, before a failed result is dereferenced.
            ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message();
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.result) << c.text;
        } else {
            ASSERT_FALSE(decoded) << c.text;
            EXPECT_EQ(decoded.error().message(), c.result) << c.text;
        }
    }
}

TEST(Base64, EncodeRoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    // Each pass encodes the bytes gathered so far and then appends one, so lengths 0 to 69 are
    // covered, and with them endings without padding, with two signs and with one. The cast keeps
    // the low eight bits: for length 7, 270 becomes 14.
    for (int length = 0; length < 70; ++length) {
        std::string text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(*decoded, bytes);
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
    }
}

} // namespace
} // namespace qv
