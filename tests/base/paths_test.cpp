#include "base/paths.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RelativePathInside, AcceptsPathsThatStayInside) {
    struct Case {
        const char* text;
        const char* path;
    };
    const Case cases[] = {
        {"data.grf", "data.grf"},
        {"data/sprite\\a.spr", "data/sprite/a.spr"},
        {"a/../b.txt", "b.txt"},
        {"./a//b", "a/b"},
        {"\xea\xb0\x80/\xea\xb0\x80.txt", "\xea\xb0\x80/\xea\xb0\x80.txt"},
        {"console.txt/com10/lpt0.txt/nul_file", "console.txt/com10/lpt0.txt/nul_file"},
        {"a~b.txt/~1/verylongname~1.txt/x.y~1", "a~b.txt/~1/verylongname~1.txt/x.y~1"},
        {".hidden/a.b c", ".hidden/a.b c"},
    };
    for (const Case& c : cases) {
        auto path = relative_path_inside(c.text);
        ASSERT_TRUE(path) << c.text << ": " << path.error().message();
        EXPECT_EQ(path->generic_string(), c.path);
        EXPECT_TRUE(is_relative_path_inside(c.text)) << c.text;
    }
}

TEST(RelativePathInside, RefusesPathsThatLeaveOrAreRooted) {
    for (const char* text :
         {"", "/etc/passwd", "\\Windows\\x", "\\\\server\\share\\x", "C:\\x", "c:x", "..", "../x",
          "a/../../x", "a\\..\\..\\x", ".", "a/..", "a/b:stream", "con:"}) {
        EXPECT_FALSE(relative_path_inside(text)) << text;
        EXPECT_FALSE(is_relative_path_inside(text)) << text;
    }
}

TEST(RelativePathInside, RefusesNamesThatWindowsReadsAsOtherFiles) {
    for (const char* text : {"data.grf.", "data.grf ", "dir./a", "dir /a", "CON", "con.grf",
                             "Nul.txt", "aux", "data/PRN.x.y", "COM1", "com9.log", "LPT1.txt",
                             "lpt5", "CON .txt", "PROGRA~1", "data/DATA~12.GRF", "Quorva~1.exe"}) {
        EXPECT_FALSE(relative_path_inside(text)) << text;
        EXPECT_FALSE(is_relative_path_inside(text)) << text;
    }
}

TEST(RelativePathInside, RefusesCharactersWindowsCannotStoreInAName) {
    for (const std::string& text : std::vector<std::string>{
             "what?.txt", "a|b.txt", "a<b>c.txt", "q\"uote.txt", "star*.grf", "tab\there.txt",
             "line\nbreak", "bell\x07", "del\x7f", "dir?/a.txt", std::string("nul\0byte", 8)}) {
        auto refused = relative_path_inside(text);
        ASSERT_FALSE(refused) << escape_control_characters(text);
        EXPECT_FALSE(is_relative_path_inside(text)) << escape_control_characters(text);
        EXPECT_NE(refused.error().message().find("a character Windows cannot store in a file name"),
                  std::string::npos)
            << refused.error().message();
    }
    // Other punctuation and letters of any script are plain names.
    for (const char* text : {"a #1 [x] (y) {z} & 'q' !.txt", "\xec\x83\x88.txt", "\xc3\x84.txt"}) {
        EXPECT_TRUE(relative_path_inside(text)) << text;
        EXPECT_TRUE(is_relative_path_inside(text)) << text;
    }
}

TEST(ExtendedLengthPath, GivesTheFormWindowsTakesBeyond260Characters) {
    struct Case {
        const char* path;
        std::optional<std::string> extended;
    };
    const Case cases[] = {
        {R"(C:\Games\Quorvane)", R"(\\?\C:\Games\Quorvane)"},
        {"C:/Games/Quorvane/", R"(\\?\C:\Games\Quorvane)"},
        {R"(d:\a\.\b\..\c\\d)", R"(\\?\d:\a\c\d)"},
        {R"(C:\..\..\x)", R"(\\?\C:\x)"},
        {R"(C:\)", R"(\\?\C:\)"},
        {R"(\\server\share\Games\x)", R"(\\?\UNC\server\share\Games\x)"},
        {R"(\\server\share\..\..\x)", R"(\\?\UNC\server\share\x)"},
        {R"(\\?\C:\already)", R"(\\?\C:\already)"},
        {R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
        {R"(Games\x)", std::nullopt},
        {"C:Games", std::nullopt},
        {R"(\Games)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extended_length_path(c.path), c.extended) << c.path;
    EXPECT_EQ(without_extended_length_prefix(R"(\\?\C:\Games)"), R"(C:\Games)");
    EXPECT_EQ(without_extended_length_prefix(R"(\\?\UNC\server\share\x)"), R"(\\server\share\x)");
    EXPECT_EQ(without_extended_length_prefix(R"(C:\Games)"), R"(C:\Games)");
    EXPECT_EQ(without_extended_length_prefix(R"(\\.\pipe\x)"), R"(\\.\pipe\x)");
}

} // namespace
} // namespace qv
