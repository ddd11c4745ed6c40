#include "base/text.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(EncodeGrfName, EncodesAsWhatwgEucKr) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    const Case cases[] = {
        {"data\\sprite/A.spr", "data\\sprite/A.spr"}, // ASCII unchanged, separators kept
        {"\xea\xb0\x80", "\xb0\xa1"},                 // U+AC00 (KS X 1001)
        {"\xed\x9e\xa3", "\xc6\x52"},                 // U+D7A3 (extended range)
        {"\xea\xb0\x82", "\x81\x41"},                 // U+AC02, the first extended pointer
        {"\xeb\x98\xa0", "\x8c\x63"},                 // U+B620 (extended range)
        {"\xc2\xb7", "\xa1\xa4"},                     // U+00B7 MIDDLE DOT
        {"\xe2\x82\xac", "\xa2\xe6"},                 // U+20AC EURO SIGN
        {"a\xf0\x9f\x98\x80z", "a&#128512;z"},        // U+1F600 cannot be represented
        {"\xc3\xa9", "&#233;"},                       // U+00E9 neither
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encode_grf_name(c.text), c.bytes) << c.text;
}

TEST(DecodeGrfName, ReversesTheEncoding) {
    std::string text = "data\\\xea\xb0\x80\xed\x9e\xa3\xc2\xb7.txt";
    EXPECT_EQ(decode_grf_name(encode_grf_name(text)), text);
    EXPECT_EQ(decode_grf_name("\xff\x41"), "\xef\xbf\xbd"
                                           "A");
}

TEST(EscapeControlCharacters, ShowsEveryControlAndInvalidByteAsText) {
    struct Case {
        std::string text;
        bool keep_line_breaks;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text, 게임", false, "plain text, 게임"},
        {"a\nb\tc\rd", false, "a\\nb\\tc\\rd"},
        {"a\nb", true, "a\nb"},
        {"\x1b]0;title\x07\x7f", true, "\\x1b]0;title\\x07\\x7f"},
        {std::string("nul\0", 4), false, "nul\\x00"},
        {"\xc2\x9b"
         "31m",
         false, "\\u{9b}31m"}, // C1 control introducer, as UTF-8
        {"\x9b"
         "31m",
         false, "\\x9b31m"}, // the same byte alone: not UTF-8
    };
    for (const Case& c : cases)
        EXPECT_EQ(escape_control_characters(c.text, c.keep_line_breaks), c.shown) << c.shown;
}

TEST(WindowsUpperCase, MapsLettersAsWindowsComparesFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"readme.txt", "README.TXT"},
        {"\xc3\xa4.txt", "\xc3\x84.TXT"},         // ä -> Ä
        {"\xc3\xbf", "\xc5\xb8"},                 // ÿ -> Ÿ
        {"\xc3\xb7\xc3\x9f", "\xc3\xb7\xc3\x9f"}, // ÷ and ß have no upper case
        {"\xc4\x81\xc4\xba", "\xc4\x80\xc4\xb9"}, // ā -> Ā, ĺ -> Ĺ (other parity)
        {"\xc4\xb1", "\xc4\xb1"},                 // dotless ı stays
        {"\xcf\x82\xce\xac", "\xce\xa3\xce\x86"}, // ς -> Σ, ά -> Ά
        {"\xd0\xb4\xd1\x91", "\xd0\x94\xd0\x81"}, // д -> Д, ё -> Ё
        {"\xd5\xa1", "\xd4\xb1"},                 // Armenian ա -> Ա
        {"\xef\xbd\x81", "\xef\xbc\xa1"},         // fullwidth ａ -> Ａ
        {"\xeb\xaa\xac\xec\x8a\xa4\xed\x84\xb0", "\xeb\xaa\xac\xec\x8a\xa4\xed\x84\xb0"}, // Hangul
        {"a\xff"
         "b",
         "A\xff"
         "B"}, // not UTF-8: kept
    };
    for (const auto& [text, upper] : cases)
        EXPECT_EQ(windows_upper_case(text), upper) << escape_control_characters(text);
}

TEST(CountNoun, TakesTheNounInItsNumber) {
    EXPECT_EQ(count_noun(0, "entry", "entries"), "0 entries");
    EXPECT_EQ(count_noun(1, "entry", "entries"), "1 entry");
    EXPECT_EQ(count_noun(2, "new file", "new files"), "2 new files");
}

TEST(SizeText, WritesMegabytesForPlayersAndBinaryUnitsForTheTool) {
    struct SizeCase {
        double bytes;
        int decimals;
        SizeUnit unit;
        std::string_view text;
    };
    const SizeCase cases[] = {
        {0, 1, SizeUnit::Megabytes, "0.0 MB"},
        {327'574'323, 1, SizeUnit::Megabytes, "312.4 MB"},
        {1'048'576, 2, SizeUnit::Megabytes, "1.00 MB"},
        {1'572'864.0 / 3, 2, SizeUnit::Megabytes, "0.50 MB"},
        {0, 2, SizeUnit::Binary, "0 bytes"},
        {1023, 2, SizeUnit::Binary, "1023 bytes"},
        {1024, 2, SizeUnit::Binary, "1.00 KiB"},
        {1'572'864, 2, SizeUnit::Binary, "1.50 MiB"},
        {1.3e9, 2, SizeUnit::Binary, "1.21 GiB"},
        // past the largest unit the figure grows instead
        {2048.0 * 1024 * 1024 * 1024 * 1024, 2, SizeUnit::Binary, "2048.00 TiB"},
    };
    for (const SizeCase& c : cases)
        EXPECT_EQ(size_text(c.bytes, c.decimals, c.unit), c.text) << c.bytes;
}

TEST(EditDistance, CountsSingleByteEdits) {
    EXPECT_EQ(edit_distance("", ""), 0u);
    EXPECT_EQ(edit_distance("path", "path"), 0u);
    EXPECT_EQ(edit_distance("--pth", "--path"), 1u);
    EXPECT_EQ(edit_distance("relase", "release"), 1u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
    EXPECT_EQ(edit_distance("abc", ""), 3u);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xef\xbf\xbd";
    const Case cases[] = {
        {"plain", "plain"},
        {"\xea\xb0\x80", "\xea\xb0\x80"},
        {"a\xffz", "a" + r + "z"},
        {"\xf0\x9f\x98", r},              // truncated sequence: one replacement
        {"\xc0\x80", r + r},              // overlong lead byte
        {"\xed\xa0\x80", r + r + r},      // surrogate
        {"\xb0\xa1.txt", r + r + ".txt"}, // EUC-KR bytes
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

} // namespace
} // namespace qv
