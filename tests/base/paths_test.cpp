#include "base/paths.hpp"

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
    }
}

TEST(RelativePathInside, RefusesPathsThatLeaveOrAreRooted) {
    for (const char* text :
         {"", "/etc/passwd", "\\Windows\\x", "\\\\server\\share\\x", "C:\\x", "c:x", "..", "../x",
          "a/../../x", "a\\..\\..\\x", ".", "a/..", "a/b:stream", "con:"}) {
        EXPECT_FALSE(relative_path_inside(text)) << text;
    }
}

TEST(RelativePathInside, RefusesNamesThatWindowsReadsAsOtherFiles) {
    for (const char* text : {"data.grf.", "data.grf ", "dir./a", "dir /a", "CON", "con.grf",
                             "Nul.txt", "aux", "data/PRN.x.y", "COM1", "com9.log", "LPT1.txt",
                             "lpt5", "CON .txt", "PROGRA~1", "data/DATA~12.GRF", "Quorva~1.exe"}) {
        EXPECT_FALSE(relative_path_inside(text)) << text;
    }
}

} // namespace
} // namespace qv
