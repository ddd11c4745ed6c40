#include "protocol/manifest_trust.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

TEST(ParseUtcTime, ReadsOnlyTheOneForm) {
    using namespace std::chrono;
    EXPECT_EQ(*parse_utc_time("2024-02-29T12:34:56Z"),
              sys_days(year(2024) / 2 / 29) + 12h + 34min + 56s);
    for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00",
                            "2024-01-01T24:00:00Z", "2024-1-01T00:00:00Z", ""})
        EXPECT_FALSE(parse_utc_time(bad)) << bad;
}

TEST(FormatUtcTime, WritesTheFormItReads) {
    using namespace std::chrono;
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
    std::vector<std::string_view> read = signature_lines(text);
    EXPECT_EQ(std::vector<std::string>(read.begin(), read.end()), lines);
    EXPECT_EQ(encode_signature_lines({}), "");
    // Blank lines and white space around each signature, as editors leave them, are not read.
    EXPECT_EQ(signature_lines(" \r\n\tMEQCIDef \r\n\n x"),
              (std::vector<std::string_view>{"MEQCIDef", "x"}));
}

} // namespace
} // namespace qv::protocol
