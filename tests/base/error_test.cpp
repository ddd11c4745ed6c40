#include "base/error.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

Result<int> parse_positive(int value) {
    if (value <= 0)
        return fail("not positive: {}", value);
    return value;
}

Result<int> doubled(int value) {
    QV_TRY_ASSIGN(int checked, parse_positive(value));
    return checked * 2;
}

// QV_TRY discards the value, which lets a Result<int> be tried in a function returning Result<>. A
// bad a would return before b is looked at.
Result<> check_both(int a, int b) {
    QV_TRY(parse_positive(a));
    QV_TRY(parse_positive(b));
    return {};
}

TEST(Error, TryMacrosReturnTheFirstError) {
    EXPECT_EQ(doubled(4), 8);
    EXPECT_EQ(doubled(-1).error().message(), "not positive: -1");
    EXPECT_TRUE(check_both(1, 2));
    EXPECT_EQ(check_both(1, 0).error().message(), "not positive: 0");
}

// The outer message already repeats the inner text, so describe_chain, which prints each level,
// shows that text twice.
TEST(Error, PlainTextIsTheOutermostMessageOnly) {
    Error inner("No such file or directory");
    Error outer("Failed to open GRF: No such file or directory", inner);
    EXPECT_EQ(fmt::format("{}", outer), "Failed to open GRF: No such file or directory");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "No such file or directory");
    EXPECT_EQ(describe_chain(outer), "Failed to open GRF: No such file or directory: caused by: "
                                     "No such file or directory");
}

TEST(Error, CauseTextAddsWhatTheMessagesAboveDoNotSay) {
    Error denied("Access denied (C:/Game/patcher.exe)");
    Error renamed("Cannot move C:/Game/patcher.exe aside", denied);
    struct Case {
        Error error;
        std::string cause;
    };
    const Case cases[] = {
        {Error("Failed to replace executable: the file is in use"), ""},
        {Error("Failed to replace executable: the file is in use", denied),
         "Access denied (C:/Game/patcher.exe)"},
        // A cause the message above already quotes adds nothing.
        {Error("Failed to open GRF: No such file", Error("No such file")), ""},
        {Error("Failed to replace executable", renamed),
         "Cannot move C:/Game/patcher.exe aside: Access denied (C:/Game/patcher.exe)"},
        {Error("Failed: Cannot move C:/Game/patcher.exe aside", renamed),
         "Access denied (C:/Game/patcher.exe)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cause_text(c.error), c.cause) << c.error.message();
}

} // namespace
} // namespace qv
