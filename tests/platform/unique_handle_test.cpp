/*
 * Checks that UniqueHandle closes a handle once through moves, resets and release, using plain
 * ints whose closing is only recorded in g_closed.
 */
#include "platform/unique_handle.hpp"

#include <gtest/gtest.h>
#include <type_traits>
#include <vector>

namespace qv::platform {
namespace {

std::vector<int> g_closed;

struct CountingTraits {
    using Handle = int;
    static Handle invalid() { return -1; }
    static void close(Handle handle) { g_closed.push_back(handle); }
};
using Handle = UniqueHandle<CountingTraits>;

static_assert(!std::is_copy_constructible_v<Handle> && !std::is_copy_assignable_v<Handle>);

TEST(UniqueHandle, ClosesEachHandleOnceWhateverMovesIt) {
    g_closed.clear();
    {
        Handle a(3);
        Handle b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), 3);
        Handle c(4);
        c = std::move(b); // 4 is closed, 3 moves on
        EXPECT_EQ(g_closed, std::vector<int>{4});
        Handle d;
        EXPECT_FALSE(d.valid());
        d.reset(5);
        d.reset();
        EXPECT_EQ(g_closed, (std::vector<int>{4, 5}));
        Handle e(6);
        EXPECT_EQ(e.release(), 6); // given up: never closed here
    }
    // Destruction adds only the 3 held by c: a and b were moved from, d was reset and e released,
    // and an invalid -1 is not passed to close.
    EXPECT_EQ(g_closed, (std::vector<int>{4, 5, 3}));
}

} // namespace
} // namespace qv::platform
