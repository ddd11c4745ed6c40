/*
 * Checks what the service decides from a request head alone, without a socket or a file. Routing
 * turns a head and the listener it came in on into either a finished answer or the kind of work to
 * do: verify, report, metrics or a file. For a file, further functions work out the status, range
 * and cache lifetime from its size and name, and whether a stored gzip form may be sent in its
 * place. Each test is a table of inputs and expected decisions whose rows do not depend on each
 * other.
 */
#include "service/routes.hpp"

#include <gtest/gtest.h>

namespace qv::service {
namespace {

using Kind = Decision::Kind;

// A request head as the transport reads it: HTTP/1.1 with one valid Host unless a case says
// otherwise.
RequestHead head(std::string_view method, std::string_view target) {
    // The field count of 1 matches the single Host set below. The version is left at its default,
    // so a case for HTTP/1.0 has to set it.
    RequestHead head{.method = method, .target = target, .field_count = 1};
    head.facts.host_fields = 1;
    head.facts.host = "patch.example";
    return head;
}

TEST(RouteRequest, AnswersEveryHeadWithoutASocket) {
    // Rows are filled by position, so the order of these members matters and a row can stop once
    // the rest are defaults. Status, body, close, route and label are compared only for answers
    // and metrics; in rows of other kinds they are fillers needed to reach path or continue_first.
    struct Case {
        std::string_view what;
        RequestHead head;
        Listener listener;
        Kind kind;
        int status = 0;             // of an answer
        std::string_view body = {}; // of an answer
        bool close = false;
        bool head_only = false;
        Route route = Route::Other;
        std::string_view label = {};
        std::string path = {};       // File
        bool continue_first = false; // Verify
    };
    // Takes the head by value, changes that copy and returns it, so a row can state just what
    // differs from a plain request.
    auto with = [](RequestHead h, auto change) {
        change(h);
        return h;
    };
    // The rows also fix the order of the checks. Too many fields, a bad Host and an unknown
    // transfer coding are refused before the target is looked at, so they carry Route::Other even
    // for /healthz or /verify. The compressed bodies are refused after routing and carry their own
    // route; /verify then answers in JSON and /report in plain text. The listener matters as well:
    // /metrics is the metrics page on one and an ordinary file name on the other, and posts to
    // /verify or /report get 405 on the metrics port.
    const Case cases[] = {
        {"too many fields, even for a HEAD whose answer then has a body",
         with(head("HEAD", "/healthz"), [](RequestHead& h) { h.field_count = k_max_fields + 1; }),
         Listener::Public, Kind::Answer, 431, "too many header fields\n", true, false, Route::Other,
         "header_too_large"},
        {"as many fields as allowed",
         with(head("GET", "/healthz"), [](RequestHead& h) { h.field_count = k_max_fields; }),
         Listener::Public, Kind::Answer, 200, "ok\n", false, false, Route::Healthz},
        {"HTTP/1.1 without a Host",
         with(head("GET", "/healthz"), [](RequestHead& h) { h.facts.host_fields = 0; }),
         Listener::Public, Kind::Answer, 400, "an HTTP/1.1 request needs one valid Host\n", true,
         false, Route::Other, "bad_request"},
        {"HTTP/1.0 without a Host",
         with(head("GET", "/healthz"),
              [](RequestHead& h) {
                  // HTTP/1.0 does not require a Host. The version has to change together with the
                  // count, since the row above shows HTTP/1.1 with none being refused.
                  h.facts.version = 10;
                  h.facts.host_fields = 0;
              }),
         Listener::Public, Kind::Answer, 200, "ok\n", false, false, Route::Healthz},
        {"a transfer coding the service does not know",
         with(head("POST", "/verify"),
              [](RequestHead& h) {
                  // Count and value describe the same header field, so both are set. With br and
                  // no chunked the end of the body could not be found, which is why the connection
                  // closes.
                  h.facts.transfer_encoding_fields = 1;
                  h.facts.transfer_encoding = "br";
              }),
         Listener::Public, Kind::Answer, 501, "transfer coding not implemented\n", true, false,
         Route::Other, "bad_request"},
        {"a /verify", head("POST", "/verify"), Listener::Public, Kind::Verify},
        {"a /verify waiting for 100 Continue",
         with(head("POST", "/verify"), [](RequestHead& h) { h.expect = "100-Continue"; }),
         Listener::Public,
         Kind::Verify,
         0,
         {},
         false,
         false,
         Route::Other,
         {},
         {},
         true},
        {"a /verify in absolute form with an identity coding",
         with(head("POST", "http://patch.example/verify"),
              [](RequestHead& h) { h.content_encoding = "IDENTITY"; }),
         Listener::Public, Kind::Verify},
        {"a compressed /verify",
         with(head("POST", "/verify"), [](RequestHead& h) { h.content_encoding = "gzip"; }),
         Listener::Public, Kind::Answer, 415,
         R"({"reason":"compressed request bodies are not accepted","status":"error"})", true, false,
         Route::Verify, "compressed"},
        {"a run report", head("POST", "/report"), Listener::Public, Kind::Report},
        {"a run report waiting for 100 Continue",
         with(head("POST", "/report"), [](RequestHead& h) { h.expect = "100-continue"; }),
         Listener::Public,
         Kind::Report,
         0,
         {},
         false,
         false,
         Route::Other,
         {},
         {},
         true},
        {"a compressed run report",
         with(head("POST", "/report"), [](RequestHead& h) { h.content_encoding = "gzip"; }),
         Listener::Public, Kind::Answer, 415, "compressed request bodies are not accepted\n", true,
         false, Route::Report, "compressed"},
        {"a run report on the metrics port", head("POST", "/report"), Listener::Metrics,
         Kind::Answer, 405, "method not allowed\n", true, false, Route::Other, "method"},
        {"a GET of /report is a file",
         head("GET", "/report"),
         Listener::Public,
         Kind::File,
         0,
         {},
         false,
         false,
         Route::Other,
         {},
         "report"},
        {"a /verify on the metrics port", head("POST", "/verify"), Listener::Metrics, Kind::Answer,
         405, "method not allowed\n", true, false, Route::Other, "method"},
        {"a POST elsewhere", head("POST", "/manifest.json"), Listener::Public, Kind::Answer, 405,
         "method not allowed\n", true, false, Route::Other, "method"},
        {"a method in lowercase", head("get", "/healthz"), Listener::Public, Kind::Answer, 405,
         "method not allowed\n", true, false, Route::Other, "method"},
        {"the health check with a body left unread",
         with(head("GET", "/healthz"), [](RequestHead& h) { h.has_body = true; }), Listener::Public,
         Kind::Answer, 200, "ok\n", true, false, Route::Healthz},
        {"the health check by HEAD on the metrics port", head("HEAD", "/healthz"),
         Listener::Metrics, Kind::Answer, 200, "ok\n", false, true, Route::Healthz},
        {"the metrics", head("GET", "/metrics"), Listener::Metrics, Kind::Metrics, 200, "", false,
         false, Route::Metrics},
        {"anything else on the metrics port", head("GET", "/manifest.json"), Listener::Metrics,
         Kind::Answer, 404, "not found\n", true, false, Route::Other, "not_found"},
        {"/metrics on the public port is a file",
         head("GET", "/metrics"),
         Listener::Public,
         Kind::File,
         0,
         {},
         false,
         false,
         Route::Other,
         {},
         "metrics"},
        {"a file, decoded, without its query",
         head("HEAD", "/patches/a%20b.grf?v=2"),
         Listener::Public,
         Kind::File,
         0,
         {},
         false,
         true,
         Route::Other,
         {},
         "patches/a b.grf"},
        {"a file in absolute form",
         head("GET", "https://patch.example/manifest.json"),
         Listener::Public,
         Kind::File,
         0,
         {},
         false,
         false,
         Route::Other,
         {},
         "manifest.json"},
        {"a broken escape", head("GET", "/a%zz"), Listener::Public, Kind::Answer, 404,
         "not found\n", true, false, Route::File, "not_found"},
        {"an escaped NUL", head("GET", "/a%00b"), Listener::Public, Kind::Answer, 404,
         "not found\n", true, false, Route::File, "not_found"},
        {"the asterisk form", head("GET", "*"), Listener::Public, Kind::Answer, 404, "not found\n",
         true, false, Route::File, "not_found"},
    };
    // A head is routed without any state from earlier rows, so rows can be added or moved freely.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decision decision = route_request(c.head, c.listener);
        // Stops the test at once on a wrong kind, because the checks below read members that mean
        // something only for the expected one.
        ASSERT_EQ(decision.kind, c.kind);
        // Set for a HEAD that is routed normally, but not for one refused with 431: that refusal
        // comes before the method is considered and is sent with its body.
        EXPECT_EQ(decision.head_only, c.head_only);
        // The path loses its leading slash, its query and its escapes: /patches/a%20b.grf?v=2
        // becomes patches/a b.grf. It stays empty for decisions that are not about a file.
        EXPECT_EQ(decision.path, c.path);
        // The comparison with 100-continue ignores case, and it applies to the two routes that
        // read a body.
        EXPECT_EQ(decision.continue_first, c.continue_first);
        // Verify, Report and File have no finished answer yet; their status depends on the body or
        // on the file.
        if (c.kind != Kind::Answer && c.kind != Kind::Metrics)
            continue;
        EXPECT_EQ(decision.answer.status, c.status);
        EXPECT_EQ(decision.answer.body, c.body);
        // An unread body left on a kept connection would be taken for the start of the next
        // request. That is why the health check closes when the head announces a body and
        // otherwise stays open, while the refusals in the table close.
        EXPECT_EQ(decision.answer.close, c.close);
        EXPECT_EQ(decision.answer.route, c.route);
        EXPECT_EQ(decision.answer.refusal, c.label);
    }
}

TEST(FileHead, ServesOneRangeTheWholeFileOr416) {
    constexpr std::string_view k_fresh = "no-cache";
    constexpr std::string_view k_immutable = "public, max-age=31536000, immutable";
    struct Case {
        std::string_view range;
        std::uint64_t size;
        std::string_view path;
        int status;
        std::uint64_t first, length;
        std::string_view content_range;
        std::string_view cache_control;
    };
    // Both ends of a range count: 2-5 is 4 bytes, -3 of 10 starts at 7 and ends at 9, and 4- runs
    // to 9 and is 6 bytes long. Two ranges are answered with the whole file. An empty file is a
    // normal 200 of length 0 without a range, but no range can be met in it.
    const Case cases[] = {
        {"", 10, "manifest.json", 200, 0, 10, "", k_fresh},
        {"bytes=2-5", 10, "manifest.json", 206, 2, 4, "bytes 2-5/10", k_fresh},
        {"bytes=-3", 10, "data.0123456789abcdef.grf", 206, 7, 3, "bytes 7-9/10", k_immutable},
        {"bytes=4-", 10, "a", 206, 4, 6, "bytes 4-9/10", k_fresh},
        {"bytes=0-1,3-4", 10, "a", 200, 0, 10, "", k_fresh},
        {"", 0, "empty", 200, 0, 0, "", k_fresh},
        {"bytes=10-", 10, "a", 416, 0, 0, "bytes */10", {}},
        {"bytes=0-", 0, "empty", 416, 0, 0, "bytes */0", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " of " + std::to_string(c.size));
        auto head = file_head(c.range, c.size, c.path);
        // An unsatisfiable range arrives as the error value, which is itself a complete answer.
        // There is no file head to read then, so the loop moves on.
        if (c.status == 416) {
            ASSERT_FALSE(head);
            EXPECT_EQ(head.error().status, 416);
            EXPECT_EQ(head.error().body, "range not satisfiable\n");
            // The star form names no range but gives the real size, from which a client can ask
            // again correctly.
            EXPECT_EQ(head.error().content_range, c.content_range);
            EXPECT_EQ(head.error().route, Route::File);
            EXPECT_EQ(head.error().refusal, "range");
            EXPECT_TRUE(head.error().close);
            continue;
        }
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(head->first, c.first);
        EXPECT_EQ(head->length, c.length);
        EXPECT_EQ(head->content_range, c.content_range);
        // The lifetime follows the name alone: only the row whose name holds a 16-digit hash is
        // immutable, and a partial answer gets the same lifetime as a whole one.
        EXPECT_EQ(head->cache_control, c.cache_control);
    }
}

// An entry naming gzip outranks "*" wherever it stands, so "*, gzip;q=0" and "gzip;q=0, *" both
// refuse. A weight of 0 refuses and 0.001 is enough to accept. A weight that cannot be read counts
// as a refusal, while an unrelated parameter is ignored. The name has to match as a whole, so
// gzipped does not count, though x-gzip does.
TEST(AcceptsGzip, ReadsTheCodingsAndTheirWeights) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", false},
        {"identity", false},
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"deflate, gzip;q=1.0, zstd", true},
        {" deflate ,  gzip ", true},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;Q=0.001", true},
        {"gzip;q=bad", false},
        {"gzip;level=1", true},
        {"*", true},
        {"*;q=0", false},
        {"*, gzip;q=0", false},
        {"gzip;q=0, *", false},
        {"gzip;q=0.5, *;q=0", true},
        {"gzipped", false},
        {"zstd, br", false},
        {",,", false},
    };
    for (auto [value, accepted] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(accepts_gzip(value), accepted);
    }
}

// Looking for a gzip form depends on the name alone, which must carry a hash. Sending it also
// needs a client that accepts gzip and a request without a range, since the offsets of a range
// count bytes of the plain file. A name already ending in .gz is not looked up again.
TEST(ChoosePrecompressed, SendsTheGzipFormOfAHashedNameForAWholeGzipAnswer) {
    struct Case {
        std::string_view path, accept_encoding, range;
        bool look, send;
    };
    // Named rather than built inside the table, because the rows hold views and a temporary string
    // would be gone before the loop reads them.
    const std::string blob = "blobs/" + std::string(64, 'a');
    const Case cases[] = {
        {"readme.0123456789abcdef.txt", "gzip", "", true, true},
        {"rel/readme.0123456789abcdef.txt", "deflate, gzip", "", true, true},
        {"patch.0123456789abcdef.grf", "gzip;q=0", "", true, false},
        {"readme.0123456789abcdef.txt", "gzip", "bytes=10-", true, false},
        {"readme.0123456789abcdef.txt", "", "", true, false},
        {blob, "gzip", "", true, true},
        // A name that changes with every release could sit beside a stale gzip form.
        {"manifest.json", "gzip", "", false, false},
        {"readme.txt", "gzip", "", false, false},
        {"readme.0123456789abcdef.txt.gz", "gzip", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " / " + std::string(c.accept_encoding) + " / " +
                     std::string(c.range));
        PrecompressedChoice choice = choose_precompressed(c.path, c.accept_encoding, c.range);
        EXPECT_EQ(choice.look, c.look);
        EXPECT_EQ(choice.send, c.send);
    }
}

} // namespace
} // namespace qv::service
