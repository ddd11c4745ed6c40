/*
 * Checks how rate caps are read from text, written back as text and enforced over time. Units are
 * powers of 1024, and a parsed zero is a value of its own, distinct from the empty result for
 * refused text.
 */
#include "net/rate_limit.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qv::net {
namespace {

TEST(ParseRate, ReadsTheUnitsAndRefusesTheRest) {
    // Plain "0" and "off" give zero, but "0KB" is refused. The lowest other cap is 64 KB, so 65535
    // falls one byte short.
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"2MB", 2 * 1024 * 1024},
        {"2mb", 2 * 1024 * 1024},
        {"2M", 2 * 1024 * 1024},
        {"2MB/s", 2 * 1024 * 1024},
        {"1.5MB", 1536 * 1024},
        {"500KB", 500 * 1024},
        {"64KB", 64 * 1024},
        {"1GB", 1024 * 1024 * 1024},
        {"100000", 100000},
        {"off", 0},
        {"OFF", 0},
        {"0", 0},
        {"63KB", std::nullopt}, // below the lowest cap
        {"65535", std::nullopt},
        {"0KB", std::nullopt},
        {"2TB", std::nullopt},
        {"2048GB", std::nullopt}, // above 1 TB/s
        {"", std::nullopt},
        {"MB", std::nullopt},
        {"2 MB", std::nullopt},
        {"-2MB", std::nullopt},
        {".5MB", std::nullopt},
        {"1.MB", std::nullopt},
        {"1.2.3MB", std::nullopt},
        {"2MBs", std::nullopt},
        {"2MB/h", std::nullopt},
        {"fast", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_rate(text), expected) << text;
}

TEST(RateText, NamesTheLargestWholeUnit) {
    // A fraction keeps the larger unit: 1536 KB reads as 1.5 MB, while 512 KB stays in KB.
    EXPECT_EQ(rate_text(2 * 1024 * 1024), "2 MB/s");
    EXPECT_EQ(rate_text(1536 * 1024), "1.5 MB/s");
    EXPECT_EQ(rate_text(512 * 1024), "512 KB/s");
    EXPECT_EQ(rate_text(3ull * 1024 * 1024 * 1024), "3 GB/s");
}

// What the cap lets through over a second: the pieces book their time one after another.
TEST(RateLimit, HoldsPiecesToTheRateAndStopsWhenCancelled) {
    RateLimit limit(1024 * 1024);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(limit.take(32 * 1024));
    auto taken = std::chrono::steady_clock::now() - start;
    // Sixteen pieces of 31.25 ms make 500 ms; were the first piece free, about 469 ms would pass
    // and this would fail.
    EXPECT_GE(taken, std::chrono::milliseconds(495)); // 512 KiB at 1 MiB/s
    // Already set before the call, so `take` must report false for a piece worth a full second.
    std::atomic<bool> cancel{true};
    EXPECT_FALSE(limit.take(1024 * 1024, &cancel));
}

} // namespace
} // namespace qv::net
