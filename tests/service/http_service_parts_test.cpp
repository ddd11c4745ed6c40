/*
 * Checks the small decisions behind the HTTP service without opening a socket: byte ranges, target
 * decoding, cache lifetimes, secret detection, header framing, client addresses, log lines and
 * metrics. Most are functions from strings or a small struct to a value, tested with tables whose
 * rows stand alone. The secret scanner and the metrics are the exceptions: they gather state over
 * several calls, and their result is read at the end.
 */
#include "service/access_log.hpp"
#include "service/byte_range.hpp"
#include "service/published_files.hpp"
#include "service/request_head.hpp"
#include "service/service_metrics.hpp"

#include <gtest/gtest.h>

namespace qv::service {
namespace {

// A header that is malformed, in another unit or asks for several ranges is ignored and yields the
// whole file. A well-formed range that covers no byte of the file is unsatisfiable instead.
TEST(ChooseByteRange, OneRangeIsServedAndEverythingElseGetsTheWholeFileOr416) {
    using Kind = RangeChoice::Kind;
    struct Case {
        const char* header;
        std::uint64_t size;
        Kind kind;
        std::uint64_t first, length;
    };
    // Ends are inclusive, so 0-9 is 10 bytes and 90- of 100 bytes is 90 to 99. A suffix counts
    // from the end: -10 starts at 100 - 10 = 90, and -1000 is cut to all 100 bytes but stays
    // Partial. A start too large for 64 bits counts as past the end, not as bad syntax. An empty
    // file has no byte 0, so even 0- cannot be met.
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
        // For the other kinds the zeros in the table are fillers, so they are not compared.
        if (c.kind == Kind::Partial) {
            EXPECT_EQ(choice.first, c.first) << c.header;
            EXPECT_EQ(choice.length, c.length) << c.header;
        }
    }
}

TEST(DecodedTargetPath, DecodesEscapesAndDropsTheQuery) {
    EXPECT_EQ(decoded_target_path("/files/a%20b.txt?x=1"), "/files/a b.txt");
    // Dot segments are decoded but not resolved, so a caller that maps the result to a file has to
    // deal with ".." itself.
    EXPECT_EQ(decoded_target_path("/%2e%2e/secret"), "/../secret");
    EXPECT_EQ(decoded_target_path("/%E3%81%82"), "/\xE3\x81\x82");
    // A cut-off escape, a digit that is not hex and an escaped NUL each make the whole target
    // invalid; nothing is passed through half decoded.
    for (std::string_view broken : {"/a%", "/a%2", "/a%zz", "/a%00b"})
        EXPECT_EQ(decoded_target_path(broken), std::nullopt) << broken;
    // Found by fuzzing: a NUL written as itself passed into the path.
    EXPECT_EQ(decoded_target_path(std::string_view("/a\0b", 4)), std::nullopt);
}

// Two name shapes count as hashed: a dot-separated part of 16 lowercase hex digits after a
// non-empty name, and 64 such digits directly inside a folder called blobs. Such a name changes
// with its contents, so a cached copy cannot go stale; 31536000 s is 365 days.
TEST(CacheControlFor, OnlyNamesCarryingTheirContentsHashAreCachedForLong) {
    constexpr std::string_view k_long = "public, max-age=31536000, immutable";
    const std::string blob(64, 'c');
    for (const std::string& name : std::vector<std::string>{
             "data.grf.patch.a050edf06928766c.json", "notice.22717333b8c886ca.txt",
             "README.0123456789abcdef", "patches/notice.22717333b8c886ca.txt", "blobs/" + blob,
             "mirror/blobs/" + blob})
        EXPECT_EQ(cache_control_for(name), k_long) << name;
    // Near misses: uppercase digits, 15 or 63 digits, nothing before the hash, a suffix after the
    // blob name, or a folder whose name merely ends in blobs.
    for (const std::string& name : std::vector<std::string>{
             "manifest.json", "manifest.json.sig", "notes.txt", "a.0123456789ABCDEF.txt",
             "a.0123456789abcde.txt", "0123456789abcdef.txt", ".0123456789abcdef", blob,
             "files/" + blob, "blobs/" + std::string(63, 'c'), "blobs/" + std::string(64, 'C'),
             "blobs/" + blob + ".json", "myblobs/" + blob})
        EXPECT_EQ(cache_control_for(name), "no-cache") << name;
}

// A match needs a complete member name at any depth, compared after its escapes are decoded. The
// same word as a value, inside a longer name or within quoted text does not count.
TEST(SecretMemberScanner, FindsSigningKeyOrKeysMembersAnywhereAndNothingElse) {
    struct Case {
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {R"({"signing_key": "k"})", true},
        {R"({"keys": {"key1": 1}})", true},
        {R"({"version": "1", "padding": ")" + std::string(10000, 'p') + R"(", "keys" : {}})", true},
        {R"([{"old": {"backup": {"signing_key":"k"}}}])", true},
        {R"({"k\u0065ys": 1})", true},         // an escape in the name
        {R"({"signing\u005fkey":"k"})", true}, // the same, upper case hex
        {"{\"keys\"\r\n\t:1}", true},
        {R"({"keys\"": 1})", false}, // a name holding a quote is another name
        {R"({"text": "keys", "list": ["keys", "signing_key"]})", false}, // values only
        {R"({"note": "say \"keys\": here", "monkeys": 1, "keys2": 2})", false},
        {R"({"file_hashes": {"data.grf": ["aa"]}, "patches": []})", false},
        {R"({"\u00ebkeys": 1, "ke\u00ffs": 2})", false},
        {R"({"k\uZZys": 1})", false}, // a broken escape is no letter
    };
    for (const Case& c : cases) {
        // Each text is scanned in one piece and again byte by byte, so a name, an escape or the
        // blanks before the colon may be split between calls without changing the result.
        SecretMemberScanner whole;
        whole.feed(c.text);
        EXPECT_EQ(whole.found(), c.found) << c.text;
        SecretMemberScanner bytewise; // as the file's chunks may cut it anywhere
        // Each view points at the loop variable and is good for that one call, so the scanner has
        // to carry over state, not the view.
        for (char byte : c.text)
            bytewise.feed(std::string_view(&byte, 1));
        EXPECT_EQ(bytewise.found(), c.found) << c.text;
    }
}

// Transfer-Encoding passes only as a single chunked in HTTP/1.1 with no Content-Length beside it.
// With both present, one server could end the body by length and another by chunks, and they would
// disagree on where the next request starts.
TEST(HeadRefusal, RefusesFramingTwoServersCouldReadTwoWaysAndHostsThatAreNotOne) {
    struct Case {
        const char* what;
        HeadFacts head;
        int status; // 0: accepted
    };
    // Versions are written as two digits, 11 for HTTP/1.1 and 10 for HTTP/1.0. Field counts are
    // separate from values so that a repeated header can be told from a single one.
    auto facts = [](unsigned version, std::size_t hosts, std::string_view host, std::size_t codings,
                    std::string_view coding, bool length, bool folded = false) {
        HeadFacts head;
        head.version = version;
        head.folded = folded;
        head.host_fields = hosts;
        head.host = host;
        head.transfer_encoding_fields = codings;
        head.transfer_encoding = coding;
        head.content_length = length;
        return head;
    };
    // A coding the service does not know gives 501, as with rot13 or br; known codings in an
    // unsupported arrangement, such as gzip before chunked, give 400.
    const Case cases[] = {
        {"plain", facts(11, 1, "x", 0, "", true), 0},
        {"chunked", facts(11, 1, "x", 1, "chunked", false), 0},
        {"Chunked with blanks", facts(11, 1, "x", 1, " Chunked ", false), 0},
        {"HTTP/1.0 without Host", facts(10, 0, "", 0, "", true), 0},
        {"folded", facts(11, 1, "x", 0, "", false, true), 400},
        {"no Host", facts(11, 0, "", 0, "", false), 400},
        {"two Hosts", facts(11, 2, "x", 0, "", false), 400},
        {"an invalid Host", facts(11, 1, "a b", 0, "", false), 400},
        {"identity and a length", facts(11, 1, "x", 1, "identity", true), 400},
        {"chunked and a length", facts(11, 1, "x", 1, "chunked", true), 400},
        {"chunked in HTTP/1.0", facts(10, 0, "", 1, "chunked", false), 400},
        {"gzip, chunked", facts(11, 1, "x", 1, "gzip, chunked", false), 400},
        {"chunked, gzip", facts(11, 1, "x", 1, "chunked, gzip", false), 400},
        {"chunked twice", facts(11, 1, "x", 2, "chunked, chunked", false), 400},
        {"a parameter", facts(11, 1, "x", 1, "chunked;x=1", false), 400},
        {"empty", facts(11, 1, "x", 1, "", false), 400},
        {"unknown", facts(11, 1, "x", 1, "rot13, chunked", false), 501},
        {"unknown alone", facts(11, 1, "x", 1, "br", false), 501},
    };
    for (const Case& c : cases) {
        auto refused = head_refusal(c.head);
        // An accepted head gives an empty result, which is mapped to the table's 0.
        EXPECT_EQ(refused ? refused->status : 0, c.status) << c.what;
    }
}

// A port may be empty after its colon but not contain letters, a name may not be empty, a percent
// escape needs both digits, and brackets must hold an address.
TEST(IsValidHost, TakesNamesAddressesAndPortsOnly) {
    for (const char* host : {"x", "patch.example.org", "patch.example.org:8080", "127.0.0.1:80",
                             "[::1]", "[::1]:8443", "quorvane_auth", "a%41b", "example.org:"})
        EXPECT_TRUE(is_valid_host(host)) << host;
    for (const char* host :
         {"", "a b", "x/y", "x@y", "x:8a", "[::1", "[zz]", "a%4", ":80", "x\ty", "[]"})
        EXPECT_FALSE(is_valid_host(host)) << host;
}

// A line that starts with a blank or a tab continues the one before; a blank inside a value, as in
// "b c", is no fold.
TEST(HasFoldedLine, SeesAHeaderLineContinuedOnTheNext) {
    EXPECT_FALSE(has_folded_line("GET / HTTP/1.1\r\nHost: x\r\nA: b c\r\n\r\n"));
    EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\nHost: x\r\nA:\r\n b\r\n\r\n"));
    EXPECT_TRUE(has_folded_line("GET / HTTP/1.1\r\nHost: x\r\nA: a\r\n\tb\r\n\r\n"));
}

// For http and https, in any case, the scheme and host are cut off. A target without a path
// becomes "/", and then its query is dropped too; other schemes and "*" come back unchanged.
TEST(OriginForm, TakesThePathOfAnAbsoluteTarget) {
    const std::pair<const char*, const char*> cases[] = {
        {"/files/a?b", "/files/a?b"},
        {"http://x/files/a?b", "/files/a?b"},
        {"HTTPS://x:8443/verify", "/verify"},
        {"http://x", "/"},
        {"http://x?q", "/"},
        {"*", "*"},
        {"ftp://x/a", "ftp://x/a"},
    };
    for (auto [target, origin] : cases)
        EXPECT_EQ(origin_form(target), origin) << target;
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
    // 22 hours plus 5042 ms gives 22:00:05.042, and 1500 microseconds print as 1.500ms. The
    // newline in the path has to be escaped, or one request could write two log lines.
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
    // The empty reason above added nothing to the line; once set, it follows in quotes, with its
    // control bytes escaped.
    record.status = 403;
    record.reason = "unknown GRF archive evil\x1b.grf";
    EXPECT_EQ(access_line(record), "2026-12-17T22:00:05.042Z 203.0.113.9 GET /files/a\\nb 403 3 "
                                   "1.500ms \"unknown GRF archive evil\\x1b.grf\"");
}

TEST(ServiceMetrics, CountsInThePrometheusTextFormat) {
    ServiceMetrics metrics;
    metrics.count_request(Route::Verify, 200, std::chrono::microseconds(700));
    metrics.count_request(Route::Verify, 200, std::chrono::microseconds(3000));
    // 299 is counted under status "0", and the 2 s duration shows up in the +Inf bucket.
    metrics.count_request(Route::File, 299, std::chrono::microseconds(2'000'000));
    metrics.count_refusal("bad_signature");
    // An unknown reason is counted as "other", so the set of label values cannot grow with the
    // input.
    metrics.count_refusal("no such reason");
    metrics.connection_opened();
    // The hash set generation and the number of failed reloads are handed in when rendering, not
    // counted by the metrics.
    std::string text = metrics.render(3, 1);
    // Buckets are cumulative: 700 microseconds fall under 0.001, and 0.005 counts that request
    // again along with the one of 3000, giving 2. The newline ending each expected line keeps a
    // value of 2 from matching 20.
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
} // namespace qv::service
