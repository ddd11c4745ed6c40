/*
 * Checks that bytes become lowercase hex with two digits each, that parsing takes either case but
 * only text that fits the buffer exactly, and that comparison ignores ASCII case but not length.
 */
#include "base/hex.hpp"

#include <array>
#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Hex, RendersLowercaseTwoDigitsPerByte) {
    std::array<std::uint8_t, 4> bytes{0x00, 0x0f, 0xab, 0xff};
    EXPECT_EQ(hex_string(bytes), "000fabff");
    EXPECT_EQ(hex_string(std::string_view("\x01\x7f", 2)), "017f");
    EXPECT_EQ(hex_string(std::string_view{}), "");
}

TEST(Hex, ParsesWhatItRendersAndNothingElse) {
    std::array<std::uint8_t, 4> bytes{};
    ASSERT_TRUE(parse_hex("000fABff", bytes));
    EXPECT_EQ(hex_string(bytes), "000fabff");
    // For four bytes these are one digit too few, one too many, a letter beyond f, a blank in
    // place of a digit, and no text.
    for (std::string_view bad : {"000fabf", "000fabff0", "000fabfg", "000fab f", ""})
        EXPECT_FALSE(parse_hex(bad, bytes)) << bad;
}

TEST(Hex, ComparesIgnoringAsciiCase) {
    EXPECT_TRUE(equals_ignore_ascii_case("ABCdef09", "abcDEF09"));
    EXPECT_FALSE(equals_ignore_ascii_case("abc", "abd"));
    EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
}

} // namespace
} // namespace qv
