/*
 * Tests the small functions behind the HTTP service, each on its own and without a server:
 * choosing a byte range, decoding a request path, picking the cache header, finding the client's
 * address, writing an access log line and rendering metrics. Most of them are tables of input and
 * expected result.
 */
#include "access_log.hpp"
#include "byte_range.hpp"
#include "published_files.hpp"
#include "service_metrics.hpp"

#include <gtest/gtest.h>

namespace qv::tool {
namespace {

TEST(ChooseByteRange, OneRangeIsServedAndEverythingElseGetsTheWholeFileOr416) {
    using Kind = RangeChoice::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first, length;
    };
    // Range ends are inclusive, so "0-9" is 10 bytes, and "-10" means the last 10, from byte 90 of
    // 100. A header with wrong syntax is ignored and the whole file served, while a well-formed
    // range that starts at or past the end is unsatisfiable. A start too large for 64 bits counts
    // as past the end, not as wrong syntax.
    const Case cases[] = {
        {"", 100, Kind::Whole, 0, 0},
        {"bytes=0-9", 100, Kind::Partial, 0, 10},
        {"bytes=90-", 100, Kind::Partial, 90, 10},
        {"bytes=90-1000", 100, Kind::Partial, 90, 10}, // the end is clipped to the file
        {"bytes=-10", 100, Kind::Partial, 90, 10},
        {"bytes=-1000", 100, Kind::Partial, 0, 100},
        {"BYTES = 5-5", 100, Kind::Whole, 0, 0}, // blanks around "=" are not the syntax
        {"Bytes=5-5", 100, Kind::Partial, 5, 1},
        {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=2000000-", 1 << 20, Kind::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
        {"bytes=0-0,1-1", 100, Kind::Whole, 0, 0}, // several ranges: the file once
        {"bytes=9-5", 100, Kind::Whole, 0, 0},
        {"bytes=a-b", 100, Kind::Whole, 0, 0},
        {"bytes=", 100, Kind::Whole, 0, 0},
        {"bytes=-", 100, Kind::Whole, 0, 0},
        {"lines=1-2", 100, Kind::Whole, 0, 0},
    };
    for (const Case& c : cases) {
        RangeChoice choice = choose_byte_range(c.header, c.size);
        EXPECT_EQ(choice.kind, c.kind) << c.header;
        // For the other kinds the zeros in the table are fillers and are not compared.
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(choice.first, c.first) << c.header;
            EXPECT_EQ(choice.length, c.length) << c.header;
        }
    }
}

TEST(DecodedTargetPath, DecodesEscapesAndDropsTheQuery) {
    EXPECT_EQ(decoded_target_path("/files/a%20b.txt?x=1"), "/files/a b.txt");
    // The dots are decoded but not resolved, so keeping the path inside a folder is up to the
    // caller.
    EXPECT_EQ(decoded_target_path("/%2e%2e/secret"), "/../secret");
    EXPECT_EQ(decoded_target_path("/%E3%81%82"), "/\xE3\x81\x82");
    // An escape that is cut short, has no hex digits or stands for a NUL makes the whole path
    // invalid; it is not passed on as it stands.
    for (std::string_view broken : {"/a%", "/a%2", "/a%zz", "/a%00b"})
        EXPECT_EQ(decoded_target_path(broken), std::nullopt) << broken;
    // Found by fuzzing: a NUL written as itself passed into the path.
    EXPECT_EQ(decoded_target_path(std::string_view("/a\0b", 4)), std::nullopt);
}

TEST(CacheControlFor, OnlyNamesCarryingTheirContentsHashAreCachedForLong) {
    constexpr std::string_view k_long = "public, max-age=31536000, immutable";
    // The hash is 16 lower-case hex digits after a dot, either before the ending or as the last
    // part of the name.
    for (const char* name : {"data.grf.patch.a050edf06928766c.json", "notice.22717333b8c886ca.txt",
                             "README.0123456789abcdef"})
        EXPECT_EQ(cache_control_for(name), k_long) << name;
    // The near misses: upper-case digits, only 15 digits, and a hash with no name in front of it.
    // Caching such a file for a year would keep clients on old contents if it changed.
    for (const char* name :
         {"manifest.json", "manifest.json.sig", "notes.txt", "a.0123456789ABCDEF.txt",
          "a.0123456789abcde.txt", "0123456789abcdef.txt", ".0123456789abcdef"})
        EXPECT_EQ(cache_control_for(name), "no-cache") << name;
}

TEST(ClientAddress, BelievesForwardingOnlyFromTrustedProxies) {
    const std::set<std::string, std::less<>> trusted = {"10.0.0.1", "10.0.0.2"};
    struct Case {
        const char *peer, *forwarded, *client;
    };
    const Case cases[] = {
        {"198.51.100.7", "203.0.113.9", "198.51.100.7"}, // not a proxy: its claim is not used
        {"10.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"10.0.0.1", "", "10.0.0.1"},
        // What the client wrote itself comes first; the nearest proxy appended what it saw.
        {"10.0.0.1", "1.2.3.4, 203.0.113.9", "203.0.113.9"},
        {"10.0.0.1", "1.2.3.4, 203.0.113.9, 10.0.0.2", "203.0.113.9"},
        {"10.0.0.1", "10.0.0.2", "10.0.0.2"},
        {"10.0.0.1", "evil\x1b[2J", "evil\\x1b[2J"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client_address(c.peer, c.forwarded, trusted), c.client) << c.forwarded;
}

TEST(AccessLine, HoldsTimeClientRequestStatusBytesAndDuration) {
    // 22 h and 5042 ms give 22:00:05.042, and 1500 µs give 1.500ms. The line break in the path is
    // written as \n, so that one request stays one line of the log.
    AccessRecord record{std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) +
                            std::chrono::hours(22) + std::chrono::milliseconds(5042),
                        "203.0.113.9",
                        "GET",
                        "/files/a\nb",
                        206,
                        3,
                        std::chrono::microseconds(1500)};
    EXPECT_EQ(access_line(record),
              "2026-12-17T22:00:05.042Z 203.0.113.9 GET /files/a\\nb 206 3 1.500ms");
    // The reason is added in quotes only when there is one; the line above ends with the duration.
    record.status = 403;
    record.reason = "unknown GRF archive evil\x1b.grf";
    EXPECT_EQ(access_line(record), "2026-12-17T22:00:05.042Z 203.0.113.9 GET /files/a\\nb 403 3 "
                                   "1.500ms \"unknown GRF archive evil\\x1b.grf\"");
}

TEST(ServiceMetrics, CountsInThePrometheusTextFormat) {
    ServiceMetrics metrics;
    // Buckets are cumulative: 700 µs counts in 0.001 and above, 3000 µs from 0.005 on, so 0.005
    // holds 2 and +Inf all 3.
    metrics.count_request(Route::Verify, 200, std::chrono::microseconds(700));
    metrics.count_request(Route::Verify, 200, std::chrono::microseconds(3000));
    // A status or a reason that the metrics do not know is counted as "0" or "other", which keeps
    // odd values from adding new time series.
    metrics.count_request(Route::File, 299, std::chrono::microseconds(2'000'000));
    metrics.count_refusal("bad_signature");
    metrics.count_refusal("no such reason");
    metrics.connection_opened();
    std::string text = metrics.render(3, 1);
    for (const char* line :
         {"quorvane_requests_total{route=\"verify\",status=\"200\"} 2\n",
          "quorvane_requests_total{route=\"file\",status=\"0\"} 1\n",
          "quorvane_request_duration_seconds_bucket{le=\"0.001\"} 1\n",
          "quorvane_request_duration_seconds_bucket{le=\"0.005\"} 2\n",
          "quorvane_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
          "quorvane_request_duration_seconds_count 3\n",
          "quorvane_refusals_total{reason=\"bad_signature\"} 1\n",
          "quorvane_refusals_total{reason=\"other\"} 1\n", "quorvane_open_connections 1\n",
          "quorvane_hash_set_generation 3\n", "quorvane_reload_failures_total 1\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

} // namespace
} // namespace qv::tool
