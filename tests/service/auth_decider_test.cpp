/*
 * Checks how the verification service answers signed requests and how its configuration is loaded.
 * Most tests build a request, sign it with the test key and hand it to a decider together with a
 * fixed clock value, so a timestamp is judged the same on each run. One test instead lets the
 * patcher's own client talk to a decider over a loopback HTTP server, which holds only if both
 * sides compute the same hashes and signature. The last test writes config and manifest files to a
 * temporary directory and checks the merged hash sets and the error texts.
 */
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "keys/auth_client.hpp"
#include "protocol/auth.hpp"
#include "service/auth_decider.hpp"
#include "support/auth_service.hpp"
#include "support/installation.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::service {
namespace {

// Serves both as the service's clock and as the default request time, so a request is 0 s old
// unless a case shifts it.
constexpr std::int64_t k_now = 1'700'000'000;
// The two hashes differ so that a case can swap them and show that each kind is looked up in its
// own set.
const std::string k_exe_hash(64, 'e');
const std::string k_grf_hash(64, 'a');

ServerConfig config() {
    ServerConfig config;
    config.signing_key = test::k_test_signing_key;
    // The third key is the largest 32-bit unsigned value: a signed conversion on its way into the
    // JSON would turn it into -1.
    config.keys = {7, 8, 4294967295u};
    config.accepted_exe_hashes = {k_exe_hash};
    config.accepted_grf_hashes = {k_grf_hash};
    return config;
}

// Kept as plain strings so that a case can change one after signing. Nothing recomputes the
// signature then, which is how the tampered cases arise.
struct Signed {
    std::string timestamp, signature, body;
};

// Without a GRF hash the list of archives stays empty although the INI text still names data.grf;
// without an exe hash the encoder is handed an empty optional.
Signed request(std::optional<std::string> exe = k_exe_hash,
               std::optional<std::string> grf = k_grf_hash, std::int64_t when = k_now) {
    Signed s;
    std::vector<std::pair<std::string, std::string>> grfs;
    if (grf)
        grfs.emplace_back("data.grf", *grf);
    s.body = protocol::encode_verify_request({"[Data]\n0=data.grf\n", grfs, exe});
    s.timestamp = std::to_string(when);
    // Signing comes last because the signature covers both the timestamp and the body set above.
    s.signature = *protocol::request_signature(s.timestamp, s.body, test::k_test_signing_key);
    return s;
}

AuthAnswer decide(AuthDecider& decider, const Signed& s) {
    return decider.decide(s.timestamp, s.signature, s.body, k_now);
}

TEST(AuthDecider, AcceptsAKnownInstallation) {
    AuthDecider decider(config());
    AuthAnswer answer = decide(decider, request());
    EXPECT_EQ(answer.status, 200);
    // Compared as text, so the order of the members and the lack of blanks are part of what is
    // checked.
    EXPECT_EQ(answer.body, R"({"key1":7,"key2":8,"key3":4294967295,"status":"success"})");
}

TEST(AuthDecider, RefusesEverythingElseWithAReasonAndNoKeys) {
    struct Case {
        const char* what;
        Signed signed_request;
        int status;
        std::string reason;
    };
    Signed bad_signature = request();
    // Picks a character that differs from the present one, so the signature changes whatever it
    // began with while its length stays the same.
    bad_signature.signature[0] = bad_signature.signature[0] == 'a' ? 'b' : 'a';
    Signed tampered = request();
    // Both names are 8 characters long, so the body keeps its length and only the signature can
    // give the change away.
    tampered.body.replace(tampered.body.find("data.grf"), 8, "evil.grf");
    Signed malformed;
    // Signed correctly so that it gets past the signature check and is refused by the parser, for
    // the absent exe_hash.
    malformed.body = R"({"data_ini": "x", "grf_hashes": {}})";
    malformed.timestamp = std::to_string(k_now);
    malformed.signature =
        *protocol::request_signature(malformed.timestamp, malformed.body, test::k_test_signing_key);
    // Changing the timestamp also breaks the signature. The expected reason names the timestamp,
    // so that is judged first.
    Signed no_number = request();
    no_number.timestamp = "12:00";
    Signed oversized = request();
    // 2 << 20 is 2,097,152 blanks under a signature made for another body; 413 instead of 401
    // means the size is judged before the signature.
    oversized.body = std::string(2 << 20, ' ');
    // The stale case lies one second past the 300 s limit.
    const Case cases[] = {
        {"bad signature", bad_signature, 401, "bad signature"},
        {"body changed after signing", tampered, 401, "bad signature"},
        {"stale", request(k_exe_hash, k_grf_hash, k_now - 301), 401,
         "stale or future timestamp: the request's time is 301 s behind the service's clock, "
         "more than the 300 s allowed"},
        {"future", request(k_exe_hash, k_grf_hash, k_now + 4000), 401,
         "stale or future timestamp: the request's time is 4000 s ahead of the service's clock, "
         "more than the 300 s allowed"},
        {"not a number", no_number, 401,
         "stale or future timestamp: X-Timestamp is not a number of seconds"},
        {"unknown exe", request(std::string(64, 'f')), 403, "unknown game executable"},
        {"no exe hash", request(std::nullopt), 403, "unknown game executable"},
        {"unknown grf", request(k_exe_hash, std::string(64, '0')), 403,
         "unknown GRF archive data.grf"},
        {"a GRF hash as exe hash", request(k_grf_hash), 403, "unknown game executable"},
        {"the exe hash as GRF hash", request(k_exe_hash, k_exe_hash), 403,
         "unknown GRF archive data.grf"},
        {"no GRF", request(k_exe_hash, std::nullopt), 400,
         "malformed request: no GRF archive is named"},
        {"malformed", malformed, 400, "malformed request: missing field `exe_hash`"},
        {"oversized", oversized, 413, "request body too large"},
    };
    for (const Case& c : cases) {
        // A new decider for each case keeps one case from depending on what an earlier one left
        // behind.
        AuthDecider decider(config());
        AuthAnswer answer = decide(decider, c.signed_request);
        EXPECT_EQ(answer.status, c.status) << c.what;
        auto body = nlohmann::json::parse(answer.body);
        EXPECT_EQ(body["status"], "error") << c.what;
        EXPECT_EQ(body["reason"], c.reason) << c.what;
        EXPECT_FALSE(body.contains("key1")) << c.what;
    }
}

TEST(AuthDecider, ABodyThatIsNotUtf8GetsAnAnswerNotACrash) {
    // Found by fuzzing: the refusal quoted the body's invalid byte and its JSON writer threw.
    Signed s;
    // The literal is split after \xdb because a hex escape takes in all hex digits that follow,
    // and the next letter, f, is one. 0xdb opens a two-byte UTF-8 sequence that f cannot continue.
    s.body = "{\"data_ini\":\"[Data]\\n0=data.grf\\n\",\"g\xdb"
             "f_hashes\":{}}";
    s.timestamp = std::to_string(k_now);
    s.signature = *protocol::request_signature(s.timestamp, s.body, test::k_test_signing_key);
    AuthDecider decider(config());
    AuthAnswer answer = decide(decider, s);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(nlohmann::json::parse(answer.body)["status"], "error");
}

// Both calls go to the same decider, so one that remembered signatures and refused repeats would
// fail here. Players with equal files who sign in the same second send equal bytes.
TEST(AuthDecider, AcceptsTwoPlayersWhoseRequestsAreTheSameBytes) {
    AuthDecider decider(config());
    Signed once = request();
    EXPECT_EQ(decide(decider, once).status, 200);
    EXPECT_EQ(decide(decider, once).status, 200);
}

TEST(AuthDecider, AgreesWithThePatchersOwnClient) {
    test::TempDir dir;
    test::make_installation(dir.path());
    ServerConfig server_config = config();
    // The executable is accepted by its canonical hash, the archive by its plain file hash;
    // swapping the two functions would make the client's request unknown.
    server_config.accepted_exe_hashes = {*hashing::canonical_exe_hash(dir / "Quorvane.exe")};
    server_config.accepted_grf_hashes = {*hashing::compute_file_hash(dir / "data.grf")};
    AuthDecider decider(server_config);
    test::LoopbackServer server;
    // The handler holds the decider by reference, which works because the decider is declared
    // before the server and so destroyed after it.
    server.server().Post("/verify", [&](const httplib::Request& r, httplib::Response& response) {
        // The real clock is used because a request stamped with the present time would be far
        // outside the 300 s window around k_now.
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        AuthAnswer answer = decider.decide(r.get_header_value("X-Timestamp"),
                                           r.get_header_value("X-Signature"), r.body, now);
        response.status = answer.status;
        response.set_content(answer.body, "application/json");
    });
    server.start();
    keys::AuthOptions options;
    options.signing_key = test::k_test_signing_key;
    hashing::FileHasher hasher(dir.path());
    auto keys = keys::verify_installation(net::system_http_client(), server.url(""), dir.path(),
                                          dir / "Quorvane.exe", hasher, options);
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->key3, 4294967295u);
}

TEST(LoadServerConfig, ReadsKeysAndAcceptsTheManifestsHashes) {
    test::TempDir dir;
    test::write_text(
        dir / "serve.json",
        R"({"signing_key": ")" + test::k_test_signing_key +
            R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}, "accepted_exe_hashes": ["AB"],
               "accepted_grf_hashes": ["Ef"]})");
    // The manifest's names decide which set a hash joins: data.grf goes to the archives and
    // bin/Game.EXE to the executables, whatever the folder or the case of the extension.
    test::write_text(dir / "manifest.json", R"({"version": "1", "patches": [], "file_hashes":
                                               {"data.grf": ["cd"], "bin/Game.EXE": ["12"]}})");
    auto loaded = load_server_config(dir / "serve.json", dir / "manifest.json");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->keys.key2, 2u);
    // "AB" from the config is lowercased and joined by "12" from the manifest.
    EXPECT_EQ(loaded->accepted_exe_hashes, (std::set<std::string>{"ab", "12"}));
    EXPECT_EQ(loaded->accepted_grf_hashes, (std::set<std::string>{"ef", "cd"}));
    // The old single list cannot say which kind a hash is for: refused with the way out.
    test::write_text(dir / "serve.json", R"({"signing_key": ")" + test::k_test_signing_key +
                                             R"(", "keys": {"key1": 1, "key2": 2, "key3": 3},
                                                "accepted_hashes": ["AB"]})");
    EXPECT_EQ(load_server_config(dir / "serve.json", std::nullopt).error().message(),
              "the service config " + (dir / "serve.json").string() +
                  ": accepted_hashes is replaced by accepted_exe_hashes (canonical hashes of "
                  "game executables) and accepted_grf_hashes (hashes of GRF archives)");
    // Which file a failure is about is said.
    EXPECT_EQ(load_server_config(dir / "missing.json", std::nullopt).error().message(),
              "the service config " + (dir / "missing.json").string() +
                  ": No such file or directory");
    test::write_text(dir / "good.json", R"({"signing_key": ")" + test::k_test_signing_key +
                                            R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}})");
    // good.json loads without any hash lists, so the error can only come from the absent manifest.
    EXPECT_EQ(load_server_config(dir / "good.json", dir / "no-manifest.json").error().message(),
              "the manifest " + (dir / "no-manifest.json").string() +
                  ": No such file or directory");
    // Both the signing key and the keys object are unusable; the test asks only that loading
    // fails, not which of them is reported.
    test::write_text(dir / "serve.json", R"({"signing_key": "short", "keys": {}})");
    EXPECT_FALSE(load_server_config(dir / "serve.json", std::nullopt));
}

} // namespace
} // namespace qv::service
