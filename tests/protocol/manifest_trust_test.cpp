/*
 * Covers the time format, the signature lines and the expiry notice that go with a signed
 * manifest. Times and signature lines are tested in both directions, so what is written can be
 * read back. The notice depends only on the expiry and the time passed in, so its cases need no
 * real clock.
 */
#include "protocol/manifest_trust.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

TEST(ParseUtcTime, ReadsOnlyTheOneForm) {
    using namespace std::chrono;
    EXPECT_EQ(*parse_utc_time("2024-02-29T12:34:56Z"),
              sys_days(year(2024) / 2 / 29) + 12h + 34min + 56s);
    // 2023 has no 29 February. The others lack the T, the Z or a leading zero, or use hour 24.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                            "2024-01-01T24:00:00Z", "2024-1-01T00:00:00Z", ""})
        EXPECT_FALSE(parse_utc_time(bad)) << bad;
}

TEST(FormatUtcTime, WritesTheFormItReads) {
    using namespace std::chrono;
    // Both ends of a range are included: second 0 and the last second that a four-digit year can
    // express.
    const std::pair<sys_seconds, const char*> cases[] = {
        {sys_days(year(2024) / 2 / 29) + 12h + 34min + 56s, "2024-02-29T12:34:56Z"},
        {sys_days(year(1970) / 1 / 1), "1970-01-01T00:00:00Z"},
        {sys_days(year(9999) / 12 / 31) + 23h + 59min + 59s, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(format_utc_time(time), text);
        EXPECT_EQ(parse_utc_time(text), time) << text;
    }
}

TEST(SignatureLines, ReadsBackTheLinesItWrites) {
    const std::vector<std::string> lines = {"MEUCIQ+abc/==", "MEQCIDef", "x"};
    std::string text = encode_signature_lines(lines);
    EXPECT_EQ(text, "MEUCIQ+abc/==\nMEQCIDef\nx\n");
    // The result holds string_views, so the text stays in a named variable while they are in use.
    std::vector<std::string_view> read = signature_lines(text);
    EXPECT_EQ(std::vector<std::string>(read.begin(), read.end()), lines);
    // No signatures give an empty text, not a lone line break.
    EXPECT_EQ(encode_signature_lines({}), "");
    // Blank lines and white space around each signature, as editors leave them, are not read.
    EXPECT_EQ(signature_lines(" \r\n\tMEQCIDef \r\n\n x"),
              (std::vector<std::string_view>{"MEQCIDef", "x"}));
}

TEST(ExpiryNotice, SpeaksFromThreeDaysBeforeAndOncePast) {
    using namespace std::chrono;
    auto expires = sys_days(year(2030) / 1 / 10) + hours(12);
    Expiry expiry{expires, "2030-01-10T12:00:00Z"};
    // The notice starts at exactly 72 hours; one second earlier there is none. Minutes are cut,
    // not rounded, so 47 h 5 min 30 s reads as 47 h 5 min. The expiry second itself still counts
    // as not expired, and "expired" begins one second later.
    const std::pair<system_clock::duration, std::optional<std::string>> cases[] = {
        {-days(10), std::nullopt},
        {-hours(72) - seconds(1), std::nullopt},
        {-hours(72), "expires at 2030-01-10T12:00:00Z, in 72 h 0 min"},
        {-hours(47) - minutes(5) - seconds(30), "expires at 2030-01-10T12:00:00Z, in 47 h 5 min"},
        {-seconds(1), "expires at 2030-01-10T12:00:00Z, in 0 h 0 min"},
        {seconds(0), "expires at 2030-01-10T12:00:00Z, in 0 h 0 min"}, // still accepted
        {seconds(1), "expired at 2030-01-10T12:00:00Z"},
        {days(400), "expired at 2030-01-10T12:00:00Z"},
    };
    // The offset is signed: negative values lie before the expiry, positive ones after it.
    for (const auto& [before, expected] : cases) {
        EXPECT_EQ(expiry_notice(expiry, expires + before), expected)
            << duration_cast<seconds>(before).count() << " s from the expiry";
    }
}

} // namespace
} // namespace qv::protocol
