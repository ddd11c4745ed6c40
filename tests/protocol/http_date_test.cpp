/*
 * Fixes which date texts parse_http_date turns into seconds since 1970, which it refuses with
 * nullopt, and that format_http_date writes a text the parser reads back to the same second.
 */
#include "protocol/http_date.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    constexpr std::int64_t k_1994 = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // Two-digit years are spread over two centuries: 94 is read as 1994 and 00 as 2000. The third
    // form pads a one-digit day with a space, while the first needs two digits. A trailing space,
    // another zone name or hour 24 is enough for a refusal.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", k_1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", k_1994},
        {"Sun Nov  6 08:49:37 1994", k_1994},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2028 23:59:59 GMT", 1835481599},
        {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

TEST(HttpDate, WritesThePreferredFormThatReadsBack) {
    using namespace std::chrono;
    EXPECT_EQ(format_http_date(system_clock::time_point(seconds(784111777))),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    // Parts of a second are cut off, not rounded: 999 ms is still second 0.
    EXPECT_EQ(format_http_date(system_clock::time_point(seconds(0) + milliseconds(999))),
              "Thu, 01 Jan 1970 00:00:00 GMT");
    auto now = system_clock::now();
    // The clock may carry a fraction that the text cannot hold, so the expected value is cut to
    // whole seconds too.
    EXPECT_EQ(parse_http_date(format_http_date(now)),
              duration_cast<seconds>(now.time_since_epoch()).count());
}

} // namespace
} // namespace qv::protocol
