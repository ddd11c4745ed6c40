#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace qv::test {

// One loopback URL for each way an HTTP exchange can go, shared by the client tests of both
// platforms. On Linux the servers run inside the test; the Windows tests, run under Wine, reach
// the same servers run by `http_scenario_server` on the Linux side and learn their URLs from the
// environment variable QV_HTTP_SCENARIOS (the text `describe` makes).
// The https servers are reached as localhost, whose certificate names it.
struct HttpScenarios {
    std::string ca_pem;          // the CA of every https server below
    std::string echo;            // https: answers with the request's headers and body
    std::string ok;              // https: 200 "fine"
    std::string missing;         // https: 404 with a 3 MiB body
    std::string big;             // https: 200 with a 3 MiB body
    std::string cut_off;         // https: announces 1 MiB, sends 1000 bytes and hangs up
    std::string slow;            // https: never answers
    std::string silent;          // https on a port that accepts and never speaks
    std::string refused;         // https on a port where nothing listens
    std::string redirect_loop;   // https: redirects to itself
    std::string down_get;        // https: 302 to the plain server
    std::string down_post;       // https: 307 to the plain server (would resend the body)
    std::string up;              // https: 302 to `ok`
    std::string to_named_host;   // https: 302 to another server whose certificate names localhost
    std::string to_unnamed_host; // https: 302 to `unnamed_host`
    std::string unnamed_host;    // https://127.0.0.1/ whose certificate names only localhost
    std::string plain_count;     // http: how many requests the plain server has had
    std::string partial;         // https: 206 "cde" with Content-Range "bytes 2-4/5"
    std::string drip;            // https: announces 1 MiB, sends 100 bytes every 200 ms
    std::string stalls;          // https: announces 1 MiB, sends 1000 bytes, then nothing
    std::string trickle;         // https: 200 with 200,000 bytes over 2 s; ignores Range
    std::string late;            // https: 200 "late, then fast" after 3 s (a queue that holds it)
    // https: compressible_payload() as a file host with a precompressed sibling serves it: its
    // gzip form to a request that accepts gzip, else the file as it is; a Range counts the bytes
    // of the form sent.
    std::string compressed;
    // https: as `compressed`, but the whole gzip form is cut off after half of its bytes.
    std::string compressed_cut;
    std::string wire_bytes;       // https: the body bytes the two above sent since last asked
    std::string unasked_encoding; // https: "xyz" with Content-Encoding "br", whatever was asked
    std::string bomb; // https: gzip-encoded, whatever was asked: 64 MiB of zeros in 64 KiB
};

// What `compressed` serves: 1 MiB of text that compresses well.
std::string compressible_payload();

std::string describe(const HttpScenarios& scenarios);
Result<HttpScenarios> parse_scenarios(std::string_view text);

// The scenarios of this test run: started on first use (Linux), read from the environment
// (Windows).
const HttpScenarios& http_scenarios();

} // namespace qv::test
