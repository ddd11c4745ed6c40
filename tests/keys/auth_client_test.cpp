#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "keys/auth_client.hpp"
#include "keys/key_step.hpp"
#include "support/auth_service.hpp"
#include "support/key_block.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <nlohmann/json.hpp>

namespace qv::keys {
namespace {

// Entries are sorted by the numeric value of their key, so 9 comes before 10, and equal keys keep
// their file order. A key must fit an unsigned 32-bit number: 4294967295 is kept and 4294967296 is
// dropped, +3 and 007 are read as numbers, and a leading minus sign rules a line out even in -0. A
// bad line is skipped without spoiling the others.
TEST(ReadGrfList, ReadsTheDataSectionInKeyOrder) {
    struct Case {
        const char* what;
        std::string ini;
        std::vector<std::string> names;
    };
    // A semicolon starts a comment only as the first non-blank character of a line; after the
    // equals sign it belongs to the value. The value runs from the first equals sign to the end of
    // the line with blanks trimmed, so a second equals sign stays in the name. A byte-order mark
    // stays attached to the section header, which then no longer matches.
    const Case cases[] = {
        {"the worked example",
         "[Data]\n2=rdata.grf\n; old\n0=data.grf\nx=ignored.grf\n1 = extra.grf\n",
         {"data.grf", "extra.grf", "rdata.grf"}},
        {"section name in any case", "[data]\n1=a.grf\n[DATA]\n0=b.grf", {"b.grf", "a.grf"}},
        {"[ Data ] is another section", "[ Data ]\n1=a.grf\n", {}},
        {"text after the bracket leaves the section",
         "[Data]\n1=a.grf\n[Data] ; main\n2=b.grf\n",
         {"a.grf"}},
        {"before the first section and other sections",
         "0=x.grf\n[Data]\n1=a.grf\n[Other]\n2=o.grf\n",
         {"a.grf"}},
        {"numeric order", "[Data]\n10=b.grf\n9=a.grf\n", {"a.grf", "b.grf"}},
        {"stable for equal keys", "[Data]\n1=x.grf\n1=y.grf\n", {"x.grf", "y.grf"}},
        {"bad keys and empty parts",
         "[Data]\n-1=a.grf\na=b.grf\n4294967296=c.grf\n5=\n=d.grf\n+=e.grf\n-0=f.grf\nno equals\n"
         "+3=ok.grf\n007=seven.grf\n4294967295=last.grf\n",
         {"ok.grf", "seven.grf", "last.grf"}},
        {"value keeps = and ;", "[Data]\n1 = a=b.grf ; c \n", {"a=b.grf ; c"}},
        {"carriage returns and Unicode blanks",
         "[Data]\r\n1=a.grf\r\n\xe3\x80\x80 2 = b.grf\xc2\xa0\r\n",
         {"a.grf", "b.grf"}},
        {"a byte-order mark is not white space", "\xEF\xBB\xBF[Data]\n1=a.grf\n", {}},
        {"comments", "[Data]\n;1=a.grf\n  ; 2=b.grf\n3=c.grf", {"c.grf"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_grf_list(c.ini), c.names) << c.what;
}

class VerifyInstallation : public ::testing::Test {
protected:
    VerifyInstallation() {
        // data.grf is listed under keys 0 and 2, so three entries lead to only two distinct files.
        // The tests on the request body and on the log both depend on this.
        test::write_text(m_dir / "data.ini", "[Data]\n0=data.grf\n1=extra.grf\n2=data.grf\n");
        test::write_text(m_dir / "data.grf", "grf one");
        test::write_text(m_dir / "extra.grf", "grf two");
        // The key block starts at offset 8 and is 21 bytes long, so it fills bytes 8 to 28 of the
        // 200-byte image. The key step test reads it back from that same offset.
        test::write_text(exe(), test::image_with(200, {{0, test::k_anchor_bytes},
                                                       {3, test::k_mask_bytes},
                                                       {8, test::key_block(1, 2, 3)}}));
        m_options.signing_key = test::k_test_signing_key;
        m_service.serve_on(m_client, k_base_url);
    }

    std::filesystem::path exe() const { return m_dir / "Quorvane.exe"; }

    // Each call a run of its own: nothing is remembered from the call before.
    Result<protocol::ObfuscationKeys> verify(const std::string& base_url = k_base_url) {
        hashing::FileHasher hasher(m_dir.path());
        return verify_installation(m_client, base_url, m_dir.path(), exe(), hasher, m_options);
    }

    static constexpr const char* k_base_url = "https://auth.test";
    // Must stay above m_hasher, whose initializer reads this path: members are initialized in the
    // order of their declaration.
    test::TempDir m_dir;
    test::FakeHttpClient m_client;
    test::AuthResponder m_service;
    // Serves the calls of run_key_step, which take a hasher from the caller; verify() makes its
    // own instead.
    hashing::FileHasher m_hasher{m_dir.path()};
    AuthOptions m_options;
};

TEST_F(VerifyInstallation, SendsASignedProofAndReturnsTheKeys) {
    // 0 and 4294967295 are the two ends of the 32-bit range a key may take. The extra member x
    // must be ignored rather than refused.
    m_service.reply_body = R"({"status":"success","key1":0,"key2":0,"key3":4294967295,"x":[1]})";
    test::LogCapture capture;
    // Trailing slashes of the base URL are dropped before the path is added, as the logged address
    // with its single slash shows.
    auto keys = verify(std::string(k_base_url) + "///");
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_EQ(keys->key1, 0u);
    EXPECT_EQ(keys->key3, 4294967295u);
    EXPECT_EQ(m_service.last_problem, "");

    auto body = nlohmann::json::parse(m_service.last_body);
    EXPECT_EQ(body["data_ini"], "[Data]\n0=data.grf\n1=extra.grf\n2=data.grf\n");
    // The hashes form an object keyed by file name, so the entry listed twice appears once: three
    // entries give two hashes. The log line checked below counts entries and therefore says 3.
    EXPECT_EQ(body["grf_hashes"].size(), 2u);
    EXPECT_EQ(body["grf_hashes"]["data.grf"], *hashing::compute_file_hash(m_dir / "data.grf"));
    // The proof carries the canonical hash and not the plain file hash, so keys patched in earlier
    // do not make the executable look different.
    EXPECT_EQ(body["exe_hash"], *hashing::canonical_exe_hash(exe()));
    EXPECT_TRUE(capture.contains(
        R"(Found 3 GRF file(s) in data.ini: ["data.grf", "extra.grf", "data.grf"])"));
    EXPECT_TRUE(capture.contains(std::string("Calling auth service: ") + k_base_url + "/verify"));
    // Neither the keys nor the signing key reach the log.
    for (const std::string& record : capture.records()) {
        EXPECT_EQ(record.find("4294967295"), std::string::npos) << record;
        EXPECT_EQ(record.find(test::k_test_signing_key), std::string::npos) << record;
    }
}

// A rejection carries the service's own reason when the reply has one and falls back on the HTTP
// status line. A reply that is not well-formed, or has a key of the wrong type or range, gives one
// fixed text instead. HTTP 200 is not enough for success: the status member must match with its
// case, so "Success" is refused.
TEST_F(VerifyInstallation, ExplainsEveryRejection) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // With key1 absent and key3 null the error names key1, so the null is not taken for a wrong
    // type. A repeated member and text after the closing brace make the whole reply invalid. The
    // 200000 nested brackets must end in the ordinary error, not in exhausted stack space.
    const Case cases[] = {
        {403, R"({"status":"error","reason":"bad signature"})",
         "Auth service rejected request: bad signature"},
        {403, "<html>Forbidden</html>", "Invalid response from auth service"},
        {500, R"({"status":"error"})",
         "Auth service rejected request: HTTP 500 Internal Server Error"},
        {299, R"({"status":"nope","reason":null})",
         "Auth service rejected request: HTTP 299 <unknown status code>"},
        {200, R"({"status":"Success","key1":1,"key2":2,"key3":3})",
         "Auth service rejected request: HTTP 200 OK"},
        {200, R"({"status":"success","key1":1,"key2":2})", "Missing key3 in response"},
        {200, R"({"status":"success","key2":2,"key3":null})", "Missing key1 in response"},
        {200, R"({"status":"success","key1":-1,"key2":2,"key3":3})",
         "Invalid response from auth service"},
        {200, R"({"status":"success","key1":"1","key2":2,"key3":3})",
         "Invalid response from auth service"},
        {200, R"({"status":"success","key1":4294967296,"key2":2,"key3":3})",
         "Invalid response from auth service"},
        {200, R"({"status":"success","status":"success","key1":1,"key2":2,"key3":3})",
         "Invalid response from auth service"},
        {200, R"({"key1":1})", "Invalid response from auth service"},
        {200, R"({"status":"success","key1":1,"key2":2,"key3":3} x)",
         "Invalid response from auth service"},
        {200, std::string(200000, '[') + std::string(200000, ']'),
         "Invalid response from auth service"},
        {200, std::string(2 << 20, ' '), "Invalid response from auth service"},
    };
    for (const Case& c : cases) {
        m_service.reply_status = c.status;
        m_service.reply_body = c.body;
        auto keys = verify();
        // The printed body is cut to 80 characters because the last two rows hold hundreds of
        // thousands of characters or more.
        ASSERT_FALSE(keys) << c.body.substr(0, 80);
        EXPECT_EQ(keys.error().message(), c.error) << c.body.substr(0, 80);
    }
}

// The advice about the clock goes to the log only; the returned error keeps the service's wording.
TEST_F(VerifyInstallation, ATimestampRefusalSuggestsCheckingTheClock) {
    const std::string reason = "stale or future timestamp: the request's time is 3600 s ahead of "
                               "the service's clock, more than the 300 s allowed";
    m_service.reply_status = 401;
    m_service.reply_body = R"({"status":"error","reason":")" + reason + R"("})";
    test::LogCapture capture;
    auto keys = verify();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), "Auth service rejected request: " + reason);
    EXPECT_TRUE(capture.contains("The auth service finds this computer's clock off by more than "
                                 "it allows: check the date, time and time zone of this "
                                 "computer"));
    // The reply status is still 401 here, so the advice must depend on the reason given and not on
    // the status alone.
    m_service.reply_body = R"({"status":"error","reason":"bad signature"})";
    test::LogCapture other;
    ASSERT_FALSE(verify());
    for (const std::string& message : other.messages())
        EXPECT_EQ(message.find("time zone"), std::string::npos) << message;
}

// A clock an hour wrong is measured against the service's Date and corrected once; without a
// Date, on another refusal, or when the corrected request is refused again, nothing more is sent.
TEST_F(VerifyInstallation, SignsOnceMoreWithTheServiceTimeWhenTheClockIsOff) {
    using std::chrono::hours;
    const std::string stale =
        R"({"status":"error","reason":"stale or future timestamp: the request's time is 3600 s )"
        R"(ahead of the service's clock, more than the 300 s allowed"})";
    struct Case {
        const char* what;
        std::chrono::seconds clock_error;
        bool window = true; // the service refuses times outside 300 s
        bool date = true;
        std::optional<std::string> fixed_refusal; // the service's answer whatever the time
        int requests;
        bool accepted;
        const char* direction; // in the log line, or nullptr for none
    };
    const Case cases[] = {
        {"an hour ahead", hours(1), true, true, {}, 2, true, "ahead of"},
        {"an hour behind", -hours(1), true, true, {}, 2, true, "behind"},
        {"no Date in the refusal", hours(1), true, false, {}, 1, false, nullptr},
        {"another refusal", hours(1), false, true, R"({"status":"error","reason":"bad signature"})",
         1, false, nullptr},
        {"refused again after the correction", hours(1), false, true, stale, 2, false, "ahead of"},
        {"a right clock refused as stale", std::chrono::seconds(0), false, true, stale, 1, false,
         nullptr},
        {"an hour ahead, the service in its window", hours(1), false, true, {}, 1, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::AuthResponder service;
        service.reply_body = m_service.reply_body;
        if (c.window)
            service.time_window = 300;
        service.send_date = c.date;
        if (c.fixed_refusal) {
            service.reply_status = 401;
            service.reply_body = *c.fixed_refusal;
        }
        service.serve_on(m_client, k_base_url);
        m_options.clock = [error = c.clock_error] {
            return std::chrono::system_clock::now() + error;
        };
        test::LogCapture capture;
        auto keys = verify();
        EXPECT_EQ(service.requests, c.requests);
        EXPECT_EQ(keys.has_value(), c.accepted);
        bool logged = false;
        for (const std::string& message : capture.messages()) {
            if (!message.starts_with("This computer's clock is off by "))
                continue;
            logged = true;
            // The Date has whole seconds: the measure may be a second out.
            EXPECT_TRUE(message.find("3600 s (1:00:00, ") != std::string::npos ||
                        message.find("3599 s (0:59:59, ") != std::string::npos ||
                        message.find("3601 s (1:00:01, ") != std::string::npos)
                << message;
            if (c.direction != nullptr) {
                EXPECT_NE(message.find(std::string(c.direction) + " the auth service's clock"),
                          std::string::npos)
                    << message;
            }
        }
        EXPECT_EQ(logged, c.direction != nullptr);
        if (c.requests == 2) {
            // The second request carries the corrected time, and its own signature.
            long long real_now = std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
            EXPECT_LE(std::llabs(std::stoll(service.timestamps[1]) - real_now), 2);
            EXPECT_EQ(service.last_problem, "");
        }
    }
    m_options.clock = std::chrono::system_clock::now;
    m_service.serve_on(m_client, k_base_url);
}

TEST_F(VerifyInstallation, FailsBeforeSendingWhenTheInstallationIsIncomplete) {
    // Every failure before a response head is one text; after it, another.
    using Kind = net::HttpError::Kind;
    for (Kind kind : {Kind::Connect, Kind::Timeout, Kind::Send, Kind::Other, Kind::Body}) {
        // The latest registration for an address wins, so each turn replaces the handler of the
        // turn before. The responder has to be registered again after the loop.
        m_client.on(std::string(k_base_url) + "/verify",
                    [kind](const net::Request&) { return test::FakeReply::failure(kind, "gone"); });
        EXPECT_EQ(verify().error().message(), kind == Kind::Body
                                                  ? "Invalid response from auth service"
                                                  : "Failed to reach auth service");
    }
    m_service.serve_on(m_client, k_base_url);

    // The damage adds up from here. extra.grf stays missing, but the later steps spoil data.ini
    // itself, which must be read before there is anything to hash, so its error is the one
    // reported.
    std::filesystem::remove(m_dir / "extra.grf");
    EXPECT_EQ(verify().error().message(), "Failed to hash GRF file: extra.grf");
    test::write_text(m_dir / "data.ini", "[Data]\n; nothing\n");
    EXPECT_EQ(verify().error().message(), "No GRF files found in data.ini");
    // A 0xff byte cannot occur in UTF-8. The file is refused as a whole, with the same text as
    // when it is missing.
    test::write_text(m_dir / "data.ini", "[Data]\n0=data.grf\xff\n");
    EXPECT_EQ(verify().error().message(),
              "Failed to read data.ini at " + (m_dir / "data.ini").string());
    std::filesystem::remove(m_dir / "data.ini");
    EXPECT_EQ(verify().error().message(),
              "Failed to read data.ini at " + (m_dir / "data.ini").string());
    // The failing handlers of the loop stood in for the responder, so this count speaks for the
    // file checks: none of them let a request out.
    EXPECT_EQ(m_service.requests, 0);
}

TEST_F(VerifyInstallation, HashesOnlyRegularFilesInsideTheGameDirectory) {
    // The file really exists, so the refusals below come from where it lies and not from its
    // absence.
    test::write_text(m_dir.path().parent_path() / "outside.grf", "not ours");
    struct Case {
        std::string name;
        std::string cause; // the start of the error's cause
    };
    // The last two names are refused on every platform, although only Windows treats them
    // specially: it reads CON as a device whatever the extension, and it drops a trailing dot, so
    // that data.grf. would open data.grf.
    std::vector<Case> cases = {
        {"../outside.grf", "../outside.grf leads outside the game directory"},
        {(m_dir.path().parent_path() / "outside.grf").string(), ""},
        {"CON.grf", "CON.grf leads outside the game directory"},
        {"data.grf.", "data.grf. leads outside the game directory"},
    };
#ifndef _WIN32
    // Opening a pipe for reading blocks until a writer appears, and reading /dev/zero never ends.
    // Both must be turned away by their type before hashing starts, or this test would hang.
    ASSERT_EQ(::mkfifo((m_dir / "pipe.grf").c_str(), 0644), 0);
    cases.push_back({"pipe.grf", (m_dir / "pipe.grf").string() + " is not a regular file"});
    std::filesystem::create_symlink("/dev/zero", m_dir / "zero.grf");
    cases.push_back({"zero.grf", (m_dir / "zero.grf").string() + " is not a regular file"});
#endif
    for (const Case& c : cases) {
        // A good entry stands before the bad one, so the error has to name the entry that failed
        // and not merely the first.
        test::write_text(m_dir / "data.ini", "[Data]\n0=data.grf\n1=" + c.name + "\n");
        auto keys = verify();
        ASSERT_FALSE(keys) << c.name;
        EXPECT_EQ(keys.error().message(), "Failed to hash GRF file: " + c.name);
        ASSERT_TRUE(keys.error().cause()) << c.name;
        EXPECT_TRUE(keys.error().cause()->message().starts_with(c.cause))
            << keys.error().cause()->message();
    }
    EXPECT_EQ(m_service.requests, 0);
}

TEST_F(VerifyInstallation, ReadsTheGameConfigurationTheBuildNames) {
    m_options.data_ini_name = "client.ini";
    EXPECT_EQ(verify().error().message(),
              "Failed to read client.ini at " + (m_dir / "client.ini").string());
    test::write_text(m_dir / "client.ini", "[Data]\n; none yet\n");
    EXPECT_EQ(verify().error().message(), "No GRF files found in client.ini");
    test::write_text(m_dir / "client.ini", "[Data]\n0=extra.grf\n");
    test::LogCapture capture;
    ASSERT_TRUE(verify());
    EXPECT_EQ(nlohmann::json::parse(m_service.last_body)["data_ini"], "[Data]\n0=extra.grf\n");
    EXPECT_TRUE(capture.contains(R"(Found 1 GRF file(s) in client.ini: ["extra.grf"])"));
}

// A missing executable does not stop verification: the failure is logged, the proof says null, and
// the service decides.
TEST_F(VerifyInstallation, AMissingExecutableIsSentAsNull) {
    std::filesystem::remove(exe());
    test::LogCapture capture;
    ASSERT_TRUE(verify());
    EXPECT_EQ(nlohmann::json::parse(m_service.last_body)["exe_hash"], nullptr);
    EXPECT_EQ(m_service.last_problem, "");
    EXPECT_TRUE(capture.contains(
        "Could not compute canonical exe hash: Failed to read executable: " + exe().string()));
}

TEST_F(VerifyInstallation, TheKeyStepWritesTheKeysOrReportsWhyNot) {
    ASSERT_TRUE(
        run_key_step(m_client, k_base_url, m_dir.path(), exe(), exe(), m_hasher, m_options));
    // This test sets no reply, so 11, 22 and 33 are the keys of the responder's default one.
    EXPECT_EQ(test::read_text(exe()).substr(8, 21), test::key_block(11, 22, 33));

    std::string before = test::read_text(exe());
    auto unreachable = run_key_step(m_client, "https://elsewhere.test", m_dir.path(), exe(), exe(),
                                    m_hasher, m_options);
    ASSERT_FALSE(unreachable);
    // A failed step carries two texts: status has a prefix naming the stage that failed, and
    // failure has the bare error.
    EXPECT_EQ(unreachable.error().status, "Verification failed: Failed to reach auth service");
    EXPECT_EQ(unreachable.error().failure, "Failed to reach auth service");
    EXPECT_EQ(test::read_text(exe()), before);

    // Verification still succeeds with this file, since an image without the signature can be
    // hashed too. The failure therefore comes from the patching stage, as the prefix of the status
    // shows.
    test::write_text(exe(), std::string(300, 'x'));
    auto unpatchable =
        run_key_step(m_client, k_base_url, m_dir.path(), exe(), exe(), m_hasher, m_options);
    ASSERT_FALSE(unpatchable);
    EXPECT_EQ(unpatchable.error().status,
              "Failed to patch game: Could not find encryption key pattern in executable. The "
              "executable may be unsupported or already patched with an incompatible tool.");
}

} // namespace
} // namespace qv::keys
