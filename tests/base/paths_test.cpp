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

} // namespace
} // namespace qv
