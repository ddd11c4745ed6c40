/*
 * Fetches manifests from a fake HTTP client and checks how they are accepted, refused or turned
 * into a list of pending patches. The fixtures' handlers read the fixture's members when a request
 * comes in, so a test changes what the server sends by assigning a member and fetching again. One
 * fixture fetches without keys; the other also serves a signature file and passes keys and, where
 * needed, a time. Changing a body does not renew its signature, so a matching pair has to be
 * signed again. Error and log texts are compared literally and must change together with the
 * update code.
 */
#include "protocol/manifest.hpp"
#include "support/fake_http_client.hpp"
#include "support/log_capture.hpp"
#include "support/signing_key.hpp"
#include "update/manifest_fetch.hpp"
#include "update/patcher.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace qv::update {
namespace {

using namespace std::chrono_literals;

// Doubled braces are how fmt writes a literal brace. `extra` lands directly after the path, so it
// has to bring its own leading comma. With id 7 and no extra the result is {"type": "delete",
// "id": 7, "path": "old7.txt"}.
std::string entry(std::uint64_t id, const std::string& extra = "") {
    return fmt::format(R"({{"type": "delete", "id": {}, "path": "old{}.txt"{}}})", id, id, extra);
}

// `patches` is the inside of the JSON array, already joined with commas; an empty string gives a
// valid manifest with an empty list. `extra` follows the closing bracket and needs a leading
// comma, like the one in entry().
std::string manifest_with(const std::string& patches, const std::string& extra = "") {
    return fmt::format(R"({{"version": "1.0", "patches": [{}]{}}})", patches, extra);
}

constexpr const char* k_manifest_url = "https://files.test/manifest.json";

class FetchManifest : public ::testing::Test {
protected:
    // The handler holds `this` and reads m_status and m_body at each request, not when it is
    // registered. That is why a test can assign either of them between two fetches.
    FetchManifest() {
        m_client.on(k_manifest_url,
                    [this](const net::Request&) { return test::FakeReply(m_status, m_body); });
    }

    // No trust settings are passed, so these tests run the fetch as a patcher without manifest
    // keys would.
    Result<protocol::Manifest> fetch(const std::string& url = k_manifest_url) {
        return fetch_manifest(m_client, url, {});
    }

    test::FakeHttpClient m_client;
    int m_status = 200;
    std::string m_body = manifest_with(entry(1));
};

TEST_F(FetchManifest, LoadsAndLogs) {
    test::LogCapture capture;
    auto manifest = fetch();
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_TRUE(capture.contains(std::string("Fetching manifest from: ") + k_manifest_url));
    // Both values come from the default body: manifest_with() writes version 1.0, and the single
    // entry(1) gives the count of 1.
    EXPECT_TRUE(capture.contains("Manifest loaded: version 1.0, 1 patch(es)"));
}

// An answer with an error status and a request that never got a full answer take different paths.
// The first is reported with its status line, the second by the kind of transport error.
TEST_F(FetchManifest, TellsEachFailureApart) {
    m_status = 500;
    test::LogCapture capture;
    EXPECT_EQ(fetch().error().message(), "Server returned error: HTTP 500 Internal Server Error");
    EXPECT_TRUE(capture.contains("Failed to fetch manifest: HTTP 500 Internal Server Error"));

    using Kind = net::HttpError::Kind;
    struct Case {
        Kind kind;
        std::string text;
    };
    // Connect and Timeout replace the low-level text with fixed advice for the player, so "the
    // line went dead" must not show there. The other kinds keep it behind a prefix that tells them
    // apart.
    const Case cases[] = {
        {Kind::Connect, "Failed to connect to server. Please check your internet connection and "
                        "firewall settings."},
        {Kind::Timeout,
         "Connection timeout. The server might be down or your internet connection is slow."},
        {Kind::Send, "Failed to send request: the line went dead"},
        {Kind::Other, "Network error: the line went dead"},
        // The head arrived and the body did not: the manifest cannot be read.
        {Kind::Body, "Invalid manifest format: the line went dead"},
    };
    for (const Case& c : cases) {
        // Registering the URL again replaces the fixture's handler; otherwise the answer would
        // still be HTTP 500. The lambda refers to `c`, which is fine because the fetch happens in
        // the same pass of the loop.
        m_client.on(k_manifest_url, [&](const net::Request&) {
            return test::FakeReply::failure(c.kind, "the line went dead");
        });
        EXPECT_EQ(fetch().error().message(), c.text);
    }
    // The message shown to the player may hide the low-level cause, but the log keeps it.
    EXPECT_TRUE(capture.contains("Network error while fetching manifest: the line went dead"));
}

// A failing source must not end the fetch while another one is left. The first URL answers 503
// through m_status, and the second has a fixed 200 of its own, so the two can differ within one
// call.
TEST_F(FetchManifest, GoesThroughItsSourcesInOrder) {
    m_status = 503;
    const std::string second = "https://backup.test/manifest.json";
    m_client.on(second, [this](const net::Request&) {
        return test::FakeReply(200, manifest_with(entry(1)));
    });
    m_client.on(second + ".sig", [](const net::Request&) { return test::FakeReply(404); });
    // Sources are separated by semicolons and the blanks around each are dropped: here one blank
    // stands after the separator and one at the very end, and neither becomes part of a URL or an
    // extra source.
    EXPECT_EQ(manifest_sources(std::string(k_manifest_url) + "; " + second + " "),
              (std::vector<std::string>{k_manifest_url, second}));
    test::LogCapture capture;
    std::vector<std::string> sources = manifest_sources(std::string(k_manifest_url) + ";" + second);
    auto manifest = fetch_manifest(m_client, sources, {});
    ASSERT_TRUE(manifest) << manifest.error().message();
    // The log line has to name the source given up, the reason, and the source tried next, so that
    // a fallback can be followed afterwards.
    EXPECT_TRUE(capture.contains(std::string("The manifest from ") + k_manifest_url +
                                 " cannot be used (Server returned error: HTTP 503 Service "
                                 "Unavailable); trying " +
                                 second));

    // With nothing left to try, the error of the source itself comes back, without the "trying"
    // text of a fallback.
    std::vector<std::string> only_failing{k_manifest_url};
    EXPECT_EQ(fetch_manifest(m_client, only_failing, {}).error().message(),
              "Server returned error: HTTP 503 Service Unavailable");
}

TEST_F(FetchManifest, RejectsBadDocuments) {
    m_body = "{not json";
    // Just the prefix is compared, as what follows it for broken JSON is the parser's own
    // description.
    EXPECT_TRUE(fetch().error().message().starts_with("Invalid manifest format: "));
    // The extra text gives the entry a second path after "old1.txt". Taking either one silently
    // would leave it open which file is deleted, so the document is refused.
    m_body = manifest_with(entry(1, R"(, "path": "x")"));
    EXPECT_EQ(fetch().error().message(), "Invalid manifest format: duplicate field `path`");
    // Ten bytes over the limit, all of them blanks. The error must speak of the size and not of
    // the JSON, which shows that the limit is applied before the text is parsed.
    m_body = std::string(protocol::k_max_manifest_size + 10, ' ');
    EXPECT_EQ(fetch().error().message(),
              fmt::format("Invalid manifest format: the manifest is larger than {} bytes",
                          protocol::k_max_manifest_size));
    // Read no further than the limit.
    EXPECT_LE(m_client.bytes_sent(), protocol::k_max_manifest_size + (64 << 10));
}

// The manifest and its signature file as a file host serves them.
class SignedManifest : public ::testing::Test {
protected:
    // Both handlers look at the members at request time. The manifest itself is answered with 200
    // throughout, so a refusal in these tests comes from the signature or the content, not from
    // the transport.
    SignedManifest() {
        m_client.on(k_manifest_url,
                    [this](const net::Request&) { return test::FakeReply(200, m_body); });
        m_client.on(std::string(k_manifest_url) + ".sig", [this](const net::Request&) {
            // No value means that the host has no signature file. An empty or blank string is
            // another case: the file exists and is served, but holds nothing.
            if (!m_signature)
                return test::FakeReply(404);
            return test::FakeReply(200, *m_signature);
        });
    }

    Result<protocol::Manifest> fetch(std::vector<std::string> keys,
                                     std::chrono::system_clock::time_point now = {}) {
        protocol::ManifestTrust trust{.public_keys = std::move(keys)};
        // The default argument, the clock's epoch, stands for "no time given"; trust.now then
        // keeps its own default. A test can therefore not ask for the epoch itself as the current
        // time.
        if (now != std::chrono::system_clock::time_point{})
            trust.now = now;
        return fetch_manifest(m_client, k_manifest_url, {}, trust);
    }

    test::FakeHttpClient m_client;
    test::SigningKey m_key, m_other_key;
    std::string m_body = manifest_with(entry(1), R"(, "expires": "2030-01-01T00:00:00Z")");
    // Declared after m_key and m_body because its initialiser uses both, and members are
    // initialised in the order of declaration. It signs the default body; a later change of m_body
    // leaves it stale.
    std::optional<std::string> m_signature = m_key.sign_base64(m_body);
};

TEST_F(SignedManifest, IsAcceptedWithASignatureByAnyConfiguredKey) {
    ASSERT_TRUE(fetch({m_key.public_key_base64()}));
    // White space around the base64 text, as `base64` and editors leave it.
    m_signature = "\n  " + *m_signature + "\r\n";
    ASSERT_TRUE(fetch({m_key.public_key_base64()}));
    // Two keys during a rotation: either one signs.
    auto both = std::vector{m_other_key.public_key_base64(), m_key.public_key_base64()};
    // The signature is still m_key's, and that key now stands second in the list, so a check that
    // tried just the first key would fail here. The next lines sign with the first key instead.
    ASSERT_TRUE(fetch(both));
    m_signature = m_other_key.sign_base64(m_body);
    ASSERT_TRUE(fetch(both));
}

// Manifest and signature are two files and cannot change in one step. While the signature file
// lists both signatures, a client may get either manifest and still find a match. Once it lists
// one, the other manifest is refused.
TEST_F(SignedManifest, EitherManifestOfAPublicationIsAcceptedWhileItsFileListsBoth) {
    // Without the "expires" field the old body differs from the new one in its bytes. Both are
    // signed with the same key, so a refusal below can come only from a signature that belongs to
    // the other body.
    std::string old_body = manifest_with(entry(1), "");
    std::string new_body = m_body;
    std::string old_signature = m_key.sign_base64(old_body);
    std::string new_signature = m_key.sign_base64(new_body);
    struct Case {
        const char* what;
        std::string body;
        std::string signature;
        bool accepted;
    };
    const Case cases[] = {
        {"old manifest, both signatures (before the rename)", old_body,
         old_signature + "\n" + new_signature + "\n", true},
        {"new manifest, both signatures (after the rename)", new_body,
         old_signature + "\n" + new_signature + "\n", true},
        {"new manifest, its signature alone (published)", new_body, new_signature + "\n", true},
        {"new manifest from a cache, the old signature alone", new_body, old_signature, false},
        {"old manifest from a cache, the new signature alone", old_body, new_signature, false},
    };
    for (const Case& c : cases) {
        m_body = c.body;
        m_signature = c.signature;
        auto manifest = fetch({m_key.public_key_base64()});
        EXPECT_EQ(bool(manifest), c.accepted) << c.what;
        // The error exists only on a refused manifest. If a case that should fail is accepted, the
        // check above has already reported it and there is no message to read.
        if (!c.accepted && !manifest) {
            EXPECT_NE(
                manifest.error().message().find("the manifest and its signature do not match"),
                std::string::npos)
                << c.what;
        }
    }
}

// The threshold counts distinct keys that signed this body, not lines in the signature file and
// not entries in the key list. Two signatures by m_key therefore count as 1, and so does one
// signature checked against a list that names m_key twice.
TEST_F(SignedManifest, NeedsAsManySignaturesByDistinctKeysAsTheThreshold) {
    test::SigningKey third_key;
    const std::string mine = m_key.sign_base64(m_body), other = m_other_key.sign_base64(m_body);
    const std::string stranger = third_key.sign_base64(m_body);
    const auto two_keys = std::vector{m_key.public_key_base64(), m_other_key.public_key_base64()};
    auto three_keys = two_keys;
    three_keys.push_back(third_key.public_key_base64());
    const auto same_key_twice = std::vector{m_key.public_key_base64(), m_key.public_key_base64()};
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        std::size_t required;
        std::string signatures;
        std::string refusal; // empty: accepted
    };
    // The last number in the refusal is the length of the configured list as given, which is why
    // the key listed twice still reads "of 2". When no signature matches at all, the text about
    // the mismatch and the count of 0 both appear, so two cases look at one half each.
    const Case cases[] = {
        {"one of two keys, one needed", two_keys, 1, mine, ""},
        {"both keys, two needed", two_keys, 2, mine + "\n" + other + "\n", ""},
        {"one of two keys, two needed", two_keys, 2, mine + "\n",
         "valid signatures found: 1, needed: 2 (of 2 configured key(s))"},
        {"the same key twice is one signer", two_keys, 2,
         mine + "\n" + m_key.sign_base64(m_body) + "\n",
         "valid signatures found: 1, needed: 2 (of 2 configured key(s))"},
        {"a key listed twice is one key", same_key_twice, 2, mine,
         "valid signatures found: 1, needed: 2 (of 2 configured key(s))"},
        {"a key not configured does not count", two_keys, 2, mine + "\n" + stranger,
         "valid signatures found: 1, needed: 2"},
        {"two of three, three needed", three_keys, 3, other + "\n" + stranger,
         "valid signatures found: 2, needed: 3 (of 3 configured key(s))"},
        {"none of them, two needed", two_keys, 2, m_key.sign_base64("another manifest"),
         "the manifest and its signature do not match"},
        {"none of them, two needed: the counts", two_keys, 2, m_key.sign_base64("another"),
         "valid signatures found: 0, needed: 2"},
        {"more needed than keys", two_keys, 3, mine + "\n" + other,
         "valid signatures found: 2, needed: 3 (of 2 configured key(s))"},
    };
    for (const Case& c : cases) {
        m_signature = c.signatures;
        // Built here instead of through fetch(), because that helper leaves signatures_required at
        // its default.
        protocol::ManifestTrust trust{.public_keys = c.keys, .signatures_required = c.required};
        auto manifest = fetch_manifest(m_client, k_manifest_url, {}, trust);
        EXPECT_EQ(bool(manifest), c.refusal.empty()) << c.what;
        if (!manifest) {
            EXPECT_NE(manifest.error().message().find("Manifest signature is missing or invalid: "),
                      std::string::npos)
                << c.what;
            EXPECT_NE(manifest.error().message().find(c.refusal), std::string::npos)
                << c.what << ": " << manifest.error().message();
        }
    }
}

// The signature covers the raw bytes, so it is checked before they are parsed. The last case shows
// the order: its body is not JSON, yet the error is about the signature and not about the format.
TEST_F(SignedManifest, IsRefusedBeforeDecodingWhenTheSignatureIsWrong) {
    std::string signed_body = m_body;
    const std::string invalid = "Manifest signature is missing or invalid: ";
    const std::string not_ours =
        "the manifest and its signature do not match (none of the 1 signature(s) was made over "
        "this manifest by any of the 1 configured key(s): the manifest was changed after signing, "
        "or signed with another key)";
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> signature;
        std::string error;
    };
    std::string changed = signed_body;
    // Turns the version into "2.0". The document is still well-formed, so nothing but the
    // signature can show the change.
    changed[changed.find("1.0")] = '2';
    // The garbage is built with its length of 10 because it has a zero byte inside, where a plain
    // C string would end. The 10 MB file consists of valid base64 letters, so it is the limit of
    // 4096 bytes that refuses it. One unreadable line spoils the whole file, even beside a good
    // signature.
    const Case cases[] = {
        {"a byte changed after signing", changed, m_key.sign_base64(signed_body),
         invalid + not_ours},
        {"no signature file", signed_body, std::nullopt,
         invalid + k_manifest_url + ".sig answered HTTP 404 Not Found"},
        {"another key's signature", signed_body, m_other_key.sign_base64(signed_body),
         invalid + not_ours},
        {"a signature of other bytes", signed_body, m_key.sign_base64("{}"), invalid + not_ours},
        {"binary garbage", signed_body, std::string("\x01\xff\x00garbage", 10),
         invalid + "the signature is not base64 text"},
        {"an empty signature file", signed_body, "\n \n", invalid + "the signature file is empty"},
        {"a good signature beside garbage", signed_body, m_key.sign_base64(signed_body) + "\n%%%\n",
         invalid + "the signature is not base64 text"},
        {"10 MB", signed_body, std::string(10 << 20, 'A'),
         invalid + k_manifest_url + ".sig is larger than 4096 bytes"},
        {"not even JSON, signed by another key", "not json", m_other_key.sign_base64("not json"),
         invalid + not_ours},
    };
    for (const Case& c : cases) {
        m_body = c.body;
        m_signature = c.signature;
        test::LogCapture capture;
        auto manifest = fetch({m_key.public_key_base64()});
        ASSERT_FALSE(manifest) << c.what;
        EXPECT_EQ(manifest.error().message(), c.error) << c.what;
        EXPECT_TRUE(capture.contains(c.error)) << c.what;
    }
}

TEST_F(SignedManifest, IsRefusedOnceExpired) {
    using namespace std::chrono;
    // One second before the expiry in the default body. Adding 2s gives 2030-01-01T00:00:01Z, one
    // second past it, so the two fetches stand on either side of the limit.
    auto before = sys_days(year(2029) / 12 / 31) + 23h + 59min + 59s;
    ASSERT_TRUE(fetch({m_key.public_key_base64()}, before));
    auto after = fetch({m_key.public_key_base64()}, before + 2s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Manifest expired at 2030-01-01T00:00:00Z");

    // Far ahead (past what the clock's nanoseconds hold): not expired, and no overflow.
    m_body = manifest_with(entry(1), R"(, "expires": "4060-01-01T00:00:00Z")");
    m_signature = m_key.sign_base64(m_body);
    EXPECT_TRUE(fetch({m_key.public_key_base64()}, before));

    // The date has the right form but does not exist. It has to be refused and not carried over
    // into March; the body is signed again so that the check gets as far as the date.
    m_body = manifest_with(entry(1), R"(, "expires": "2030-02-30T00:00:00Z")");
    m_signature = m_key.sign_base64(m_body);
    EXPECT_TRUE(fetch({m_key.public_key_base64()}, before)
                    .error()
                    .message()
                    .starts_with("Invalid manifest format: expires: 2030-02-30T00:00:00Z"));
}

// Without keys the expiry is not read either: it is a number here instead of a date, and the clock
// stands at its maximum, yet the manifest loads.
TEST_F(SignedManifest, IsNotLookedAtByABuildWithoutKeys) {
    m_signature.reset();
    m_body = manifest_with(entry(1), R"(, "expires": 12)");
    {
        test::LogCapture capture;
        ASSERT_TRUE(fetch({}, std::chrono::system_clock::time_point::max()));
        // With no signature file published there is nothing left unchecked, so the warning must
        // stay away.
        EXPECT_FALSE(capture.contains("does not check signatures"));
    }
    // A signature it cannot check: taken, with a warning that this build checks none.
    m_signature = m_key.sign_base64(m_body);
    test::LogCapture capture;
    ASSERT_TRUE(fetch({}));
    EXPECT_TRUE(capture.contains(std::string(k_manifest_url) +
                                 ".sig is published beside the manifest, but this patcher was "
                                 "built without manifest public keys and does not check signatures "
                                 "(build it with QUORVANE_MANIFEST_PUBLIC_KEYS)"));
}

TEST_F(FetchManifest, CheckSelectsNewerPatchesInStableIdOrder) {
    Patcher patcher;
    patcher.config.manifest_url = k_manifest_url;
    // IDs up to 4 count as applied. Of 7, 3, 5, 4 and a second 5 the check keeps 5, 5 and 7.
    patcher.state.last_applied_patch_id = 4;
    m_body = manifest_with(entry(7) + "," + entry(3) + "," + entry(5) + "," + entry(4) + "," +
                           R"({"type": "delete", "id": 5, "path": "second5.txt"})");
    test::LogCapture capture;
    auto pending = check_for_updates(patcher, m_client);
    ASSERT_TRUE(pending) << pending.error().message();
    EXPECT_TRUE(*pending);
    ASSERT_EQ(patcher.pending_patches.size(), 3u);
    EXPECT_EQ(patcher.pending_patches[0].id(), 5u);
    // Both entries have ID 5 and must keep the manifest's order, old5.txt before second5.txt; an
    // unstable sort could swap them.
    EXPECT_EQ(std::get<protocol::DeleteFile>(patcher.pending_patches[0].value).path, "old5.txt");
    EXPECT_EQ(std::get<protocol::DeleteFile>(patcher.pending_patches[1].value).path, "second5.txt");
    EXPECT_EQ(patcher.pending_patches[2].id(), 7u);
    EXPECT_TRUE(capture.contains("Last applied patch ID: 4"));
    EXPECT_TRUE(capture.contains("Patch ID 4 already applied, skipping"));
    EXPECT_TRUE(capture.contains("Found 3 patch(es) that need to be applied"));
    const std::string behind = "The manifest's highest patch ID is 0, below the 4 this "
                               "installation has applied: no patch of it will be applied and "
                               "no file repaired from it, as it is older than the installation "
                               "(a stale or replayed copy; is " +
                               std::string(k_manifest_url) + " the server's current manifest?)";
    // The first manifest goes up to 7, above the 4 applied, so it is not behind. The empty list
    // further down counts as highest ID 0 and does bring the warning.
    EXPECT_FALSE(capture.contains(behind));

    // An empty list: nothing pending, the manifest is kept.
    m_body = manifest_with("");
    // The check succeeded and its answer is "nothing pending". That differs from the failed check
    // at the end of the test, which has no answer at all.
    EXPECT_EQ(check_for_updates(patcher, m_client), false);
    EXPECT_TRUE(patcher.manifest);
    EXPECT_TRUE(patcher.pending_patches.empty());
    EXPECT_TRUE(capture.contains(behind)); // a manifest started again, or the wrong one

    // A failed check leaves everything as it was.
    m_body = manifest_with(entry(9));
    ASSERT_TRUE(check_for_updates(patcher, m_client));
    m_status = 503;
    EXPECT_FALSE(check_for_updates(patcher, m_client));
    // Entry 9 from the successful check is still pending after the 503, so a server that is down
    // for a moment does not lose the list.
    ASSERT_EQ(patcher.pending_patches.size(), 1u);
    EXPECT_EQ(patcher.pending_patches[0].id(), 9u);
}

} // namespace
} // namespace qv::update
