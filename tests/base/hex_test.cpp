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

TEST(Hex, ComparesIgnoringAsciiCase) {
    EXPECT_TRUE(equals_ignore_ascii_case("ABCdef09", "abcDEF09"));
    EXPECT_FALSE(equals_ignore_ascii_case("abc", "abd"));
    EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
}

} // namespace
} // namespace qv
