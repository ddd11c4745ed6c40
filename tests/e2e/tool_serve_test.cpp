// quorvane-tool manifest and serve, as an operator runs them.
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "keys/exe_patcher.hpp"
#include "protocol/http_date.hpp"
#include "protocol/manifest.hpp"
#include "protocol/manifest_trust.hpp"
#include "protocol/report.hpp"
#include "support/auth_service.hpp"
#include "support/command.hpp"
#include "support/installation.hpp"
#include "support/loopback_server.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace {

int tool(const std::string& arguments, std::string* output = nullptr) {
    auto result = qv::test::run_command(std::string(QV_TOOL_BINARY) + " " + arguments + " 2>&1");
    if (output != nullptr)
        *output = result.output;
    return result.status;
}

TEST(ToolManifest, MakesKeysAndSignsAsThePatcherAndOpensslCheck) {
    qv::test::TempDir dir;
    std::string key = (dir / "signing.pem").string();
    std::string m = (dir / "manifest.json").string();
    std::string output;
    ASSERT_EQ(tool("manifest keygen " + key, &output), 0) << output;
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto setting = output.find("QUORVANE_MANIFEST_PUBLIC_KEYS=");
    ASSERT_NE(setting, std::string::npos) << output;
    std::string public_key = output.substr(setting + 30, output.find('\n', setting) - setting - 30);
    EXPECT_EQ(tool("manifest keygen " + key), 1) << "a key is never replaced";
    EXPECT_EQ(qv::test::read_text(key + ".pub"), public_key + "\n") << "its public half beside it";
    std::filesystem::remove(key + ".pub");
    qv::test::write_text(dir / "other.pem.pub", "an older key's");
    EXPECT_EQ(tool("manifest keygen " + (dir / "other.pem").string(), &output), 1);
    EXPECT_NE(output.find("other.pem.pub exists, the public half of another key"),
              std::string::npos)
        << output;

    ASSERT_EQ(tool("manifest create " + m + " --version 1"), 0);
    ASSERT_EQ(tool("manifest sign " + m + " --key " + key + " --expires-in 3", &output), 0)
        << output;
    std::string text = qv::test::read_text(m);
    auto expiry = qv::protocol::manifest_expiry(text);
    ASSERT_TRUE(expiry && *expiry) << text;
    auto in_three_days = std::chrono::system_clock::now() + std::chrono::days(3);
    EXPECT_LT(std::chrono::abs((*expiry)->time - in_three_days), std::chrono::minutes(1));
    // The patcher's own check accepts what the tool signed...
    EXPECT_TRUE(qv::protocol::check_manifest_signature(text, qv::test::read_text(m + ".sig"),
                                                       {public_key}));
    EXPECT_EQ(tool("manifest verify " + m + " --public-keys " + public_key), 0);
    // ...and the tool accepts what the openssl command signed.
    auto openssl = qv::test::run_command("openssl dgst -sha256 -sign " + key + " " + m +
                                         " | base64 -w0 > " + m + ".sig");
    ASSERT_EQ(openssl.status, 0);
    EXPECT_EQ(tool("manifest verify " + m + " --public-keys " + public_key), 0);

    qv::test::write_text(m, text + " ");
    EXPECT_EQ(tool("manifest verify " + m + " --public-keys " + public_key, &output), 1);
    EXPECT_NE(output.find("Manifest signature is missing or invalid"), std::string::npos);
    qv::test::write_text(dir / "other.pem", "not a key");
    EXPECT_EQ(tool("manifest sign " + m + " --key " + (dir / "other.pem").string(), &output), 1);
    EXPECT_NE(output.find("is not a PEM ECDSA P-256 private key"), std::string::npos);
}

TEST(ToolManifest, ComposesAManifestThePatcherAccepts) {
    qv::test::TempDir dir;
    std::string m = (dir / "manifest.json").string();
    qv::test::write_text(dir / "site/readme.txt", "hello");
    qv::test::write_text(dir / "site/data.grf.patch.json", R"({"version":1,"files":[]})");
    qv::test::write_text(dir / "game/Quorvane.exe", qv::test::fake_game_executable());

    ASSERT_EQ(tool("manifest create " + m + " --version 1.2"), 0);
    EXPECT_EQ(tool("manifest create " + m + " --version 1.3"), 1);
    ASSERT_EQ(tool("manifest add-file " + m + " --path data/readme.txt --local " +
                   (dir / "site/readme.txt").string() + " --base-url http://h/files/"),
              0);
    ASSERT_EQ(tool("manifest add-grf " + m + " --path data.grf --local " +
                   (dir / "site/data.grf.patch.json").string() +
                   " --base-url http://h --name p.json"),
              0);
    ASSERT_EQ(tool("manifest add-delete " + m + " --path old.txt --id 10"), 0);
    ASSERT_EQ(tool("manifest add-delete " + m + " --path older.txt"), 0);
    ASSERT_EQ(tool("manifest hash " + m + " --path Quorvane.exe --local " +
                   (dir / "game/Quorvane.exe").string()),
              0);
    std::string output;
    EXPECT_EQ(tool("manifest add-delete " + m + " --path ../escape.txt", &output), 1);
    EXPECT_NE(output.find("leads outside the game directory"), std::string::npos);

    auto manifest = nlohmann::json::parse(qv::test::read_text(dir / "manifest.json"));
    EXPECT_EQ(manifest["version"], "1.2");
    ASSERT_EQ(manifest["patches"].size(), 4u);
    EXPECT_EQ(manifest["patches"][0]["id"], 1);
    EXPECT_EQ(manifest["patches"][0]["url"], "http://h/files/readme.txt");
    EXPECT_EQ(manifest["patches"][0]["size"], 5);
    EXPECT_EQ(manifest["patches"][0]["hash"],
              *qv::hashing::compute_file_hash(dir / "site/readme.txt"));
    EXPECT_EQ(manifest["patches"][1]["patch_url"], "http://h/p.json");
    EXPECT_EQ(manifest["patches"][2]["id"], 10);
    EXPECT_EQ(manifest["patches"][3]["id"], 11);
    EXPECT_EQ(manifest["file_hashes"]["Quorvane.exe"][0],
              *qv::hashing::canonical_exe_hash(dir / "game/Quorvane.exe"));
    EXPECT_FALSE(std::filesystem::exists(dir / "manifest.json.tmp"));

    EXPECT_EQ(tool("manifest validate " + m, &output), 0);
    EXPECT_NE(output.find(": 4 entries, "), std::string::npos) << output;
    EXPECT_EQ(output.find(" file    "), std::string::npos) << "validate lists no entries";
    EXPECT_EQ(tool("manifest show " + m, &output), 0);
    EXPECT_NE(output.find(" file    data/readme.txt"), std::string::npos) << output;
    qv::test::write_text(dir / "bad.json",
                         R"({"version": "1", "patches": [{"type": "zip", "id": 1}]})");
    EXPECT_EQ(tool("manifest validate " + (dir / "bad.json").string(), &output), 1);
    EXPECT_NE(output.find("unknown variant `zip`"), std::string::npos) << output;

    // Vouched as the patcher's final check hashes it: by the game path's kind, whatever the local
    // file is called.
    std::filesystem::copy_file(dir / "game/Quorvane.exe", dir / "game/build.exe");
    ASSERT_EQ(tool("manifest hash " + m + " --path data/game.bin --local " +
                   (dir / "game/build.exe").string()),
              0);
    auto vouched = nlohmann::json::parse(qv::test::read_text(dir / "manifest.json"));
    EXPECT_EQ(vouched["file_hashes"]["data/game.bin"][0],
              *qv::hashing::compute_file_hash(dir / "game/build.exe"));

    // No id is left above the largest.
    ASSERT_EQ(tool("manifest add-delete " + m + " --path last.txt --id 4294967295"), 0);
    EXPECT_EQ(tool("manifest add-delete " + m + " --path next.txt", &output), 1);
    EXPECT_NE(output.find("no id is left above it"), std::string::npos) << output;
}

// "YYYY-MM-DDTHH:MM:SSZ" at `offset` from now, and that time in seconds since 1970.
std::pair<std::string, long long> utc_time_from_now(std::chrono::seconds offset) {
    auto when = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + offset;
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
    return {text, static_cast<long long>(seconds)};
}

TEST(ToolManifest, WarnsWhenTheManifestItLeavesExpiresWithinThreeDays) {
    qv::test::TempDir dir;
    std::string key = (dir / "signing.pem").string();
    std::string m = (dir / "manifest.json").string();
    std::string output;
    ASSERT_EQ(tool("manifest keygen " + key, &output), 0) << output;
    ASSERT_EQ(tool("manifest create " + m + " --version 1"), 0);
    const std::string warning = "Warning: " + m + " expires at ";
    const std::pair<const char*, bool> cases[] = {
        {"--expires-in 1", true},   {"--expires-in 2", true},
        {"--expires-in 3", true},   {"--expires-in 4", false},
        {"--expires-in 30", false}, {"", false}, // the expiry it has, 30 days ahead
    };
    for (const auto& [extra, warned] : cases) {
        ASSERT_EQ(tool("manifest sign " + m + " --key " + key + " " + extra, &output), 0) << output;
        EXPECT_EQ(output.find(warning) != std::string::npos, warned) << extra << ": " << output;
        if (warned) {
            EXPECT_NE(output.find("patchers refuse it from then on. Sign it again before "
                                  "(quorvane-tool manifest sign " +
                                  m + " --key KEY --expires-in DAYS)"),
                      std::string::npos)
                << output;
        }
    }
    // One expired already (signed by hand as it stands): said so.
    auto document = nlohmann::json::parse(qv::test::read_text(m));
    document["expires"] = utc_time_from_now(-std::chrono::hours(1)).first;
    qv::test::write_text(m, document.dump(2) + "\n");
    ASSERT_EQ(tool("manifest sign " + m + " --key " + key + " --trust-current", &output), 0)
        << output;
    EXPECT_NE(
        output.find("Warning: " + m + " expired at " + document["expires"].get<std::string>()),
        std::string::npos)
        << output;
}

// The service with its metrics port, its stderr kept in a file, stopped at the end.
class ServeWithMetrics {
public:
    ServeWithMetrics(const std::filesystem::path& site, const std::filesystem::path& config,
                     const std::filesystem::path& errors)
        : m_errors(errors), m_port(qv::test::unused_port()),
          m_metrics_port(qv::test::unused_port()) {
        auto started = qv::test::run_command(
            std::string(QV_TOOL_BINARY) + " serve " + site.string() + " --config " +
            config.string() + " --port " + std::to_string(m_port) + " --metrics-port " +
            std::to_string(m_metrics_port) + " >/dev/null 2>" + errors.string() + " & echo $!");
        m_pid = std::stoi(started.output);
        for (int i = 0; i < 200 && !metrics(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~ServeWithMetrics() { ::kill(m_pid, SIGTERM); }
    ServeWithMetrics(const ServeWithMetrics&) = delete;
    ServeWithMetrics& operator=(const ServeWithMetrics&) = delete;

    std::optional<std::string> metrics() const {
        httplib::Client client("127.0.0.1", m_metrics_port);
        auto answer = client.Get("/metrics");
        return answer && answer->status == 200 ? std::optional(answer->body) : std::nullopt;
    }
    std::string errors() const { return qv::test::read_text(m_errors); }
    int port() const { return m_port; }

private:
    std::filesystem::path m_errors;
    int m_port, m_metrics_port;
    pid_t m_pid = 0;
};

// The served manifest's "expires" is a gauge of /metrics, and stderr warns from three days
// before it, and again once it has passed, whether the manifest came so at start or in time.
TEST(ToolServeExpiry, IsInTheMetricsAndWarnedOfFromThreeDaysBefore) {
    qv::test::TempDir dir;
    qv::test::write_text(dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}})");
    std::filesystem::permissions(dir / "serve.json", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    std::string m = (dir / "site/manifest.json").string();
    auto write_manifest = [&](const std::optional<std::string>& expires) {
        nlohmann::json manifest = {{"version", "1"},
                                   {"patches", nlohmann::json::array()},
                                   {"file_hashes", nlohmann::json::object()}};
        if (expires)
            manifest["expires"] = *expires;
        qv::test::write_text(m, manifest.dump(2) + "\n");
    };
    const std::string gauge = "quorvane_manifest_expiry_timestamp_seconds ";
    struct Case {
        const char* what;
        std::optional<std::chrono::seconds> offset; // none: no "expires"
        std::string warning;                        // empty: none
    };
    const Case cases[] = {
        {"in two days", std::chrono::hours(48), "expires at "},
        {"in ten days", std::chrono::hours(240), ""},
        {"an hour ago", -std::chrono::hours(1), "expired at "},
        {"no expiry", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [text, seconds] = utc_time_from_now(c.offset.value_or(std::chrono::seconds(0)));
        write_manifest(c.offset ? std::optional(text) : std::nullopt);
        ServeWithMetrics serve(dir / "site", dir / "serve.json", dir / "errors.txt");
        auto metrics = serve.metrics();
        ASSERT_TRUE(metrics);
        if (c.offset)
            EXPECT_NE(metrics->find(gauge + std::to_string(seconds) + "\n"), std::string::npos)
                << *metrics;
        else
            EXPECT_EQ(metrics->find(gauge), std::string::npos) << *metrics;
        std::string errors = serve.errors();
        if (c.warning.empty()) {
            EXPECT_EQ(errors.find("Warning: the manifest"), std::string::npos) << errors;
        } else {
            EXPECT_NE(errors.find("Warning: the manifest " + m + " " + c.warning + text),
                      std::string::npos)
                << errors;
            EXPECT_NE(errors.find("patchers refuse it from then on. Sign it again"),
                      std::string::npos)
                << errors;
        }
    }

    // Three days and two seconds ahead: quiet at start, warned of once the three days begin, and
    // once only; a manifest signed again replaces the gauge's value.
    auto [soon, soon_seconds] = utc_time_from_now(std::chrono::hours(72) + std::chrono::seconds(2));
    write_manifest(soon);
    ServeWithMetrics serve(dir / "site", dir / "serve.json", dir / "errors.txt");
    ASSERT_TRUE(serve.metrics());
    EXPECT_EQ(serve.errors().find("Warning: the manifest"), std::string::npos) << serve.errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    std::string errors = serve.errors();
    auto warned = errors.find("Warning: the manifest " + m + " expires at " + soon);
    EXPECT_NE(warned, std::string::npos) << errors;
    EXPECT_EQ(errors.find("Warning: the manifest", warned + 1), std::string::npos) << errors;

    auto [later, later_seconds] = utc_time_from_now(std::chrono::hours(24 * 30));
    write_manifest(later);
    std::optional<std::string> metrics;
    for (int i = 0; i < 100; ++i) {
        metrics = serve.metrics();
        if (metrics && metrics->find(gauge + std::to_string(later_seconds)) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->find(gauge + std::to_string(later_seconds) + "\n"), std::string::npos)
        << *metrics;
}

class ToolServe : public ::testing::Test {
protected:
    ToolServe() {
        qv::test::write_text(m_dir / "site/manifest.json",
                             R"({"version": "1", "patches": [], "file_hashes": {}})");
        qv::test::write_text(m_dir / "site/files/big.bin", std::string(300000, 'b') + "end");
        qv::test::write_text(m_dir / "secret.txt", "not for anyone");
        std::filesystem::create_symlink(m_dir / "secret.txt", m_dir / "site/link.txt");
        qv::test::write_text(m_dir / "serve.json",
                             R"({"signing_key": ")" + qv::test::k_test_signing_key +
                                 R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}})");
        // What an operator may leave in the folder the file host serves.
        qv::test::write_text(m_dir / "site/manifest-key.pem",
                             "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n");
        qv::test::write_text(m_dir / "site/files/signing.txt",
                             "-----BEGIN EC PRIVATE KEY-----\nsecret\n");
        qv::test::write_text(m_dir / "site/old-serve.json",
                             R"({"signing_key": "secret", "keys": {}})");
        qv::test::write_text(m_dir / "site/.quorvane-release.tmp/patches/p.json", "secret");
        qv::test::write_text(m_dir / "site/.git/config", "secret");
        m_server.emplace(QV_TOOL_BINARY, m_dir / "site", m_dir / "serve.json");
    }

    httplib::Client client() { return httplib::Client("127.0.0.1", m_server->port()); }

    qv::test::TempDir m_dir;
    std::optional<qv::test::ServeProcess> m_server;
};

TEST_F(ToolServe, ServesFilesWithRangesAndNothingOutsideItsFolder) {
    auto cli = client();
    auto whole = cli.Get("/files/big.bin");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 300003u);
    EXPECT_EQ(whole->get_header_value("Content-Length"), "300003");
    auto part = cli.Get("/files/big.bin", {{"Range", "bytes=300000-"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, "end");
    for (const char* path : {"/../secret.txt", "/files/%2e%2e/%2e%2e/secret.txt", "/link.txt",
                             "/missing.bin", "/files"}) {
        auto refused = cli.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
        EXPECT_EQ(refused->body.find("not for anyone"), std::string::npos) << path;
    }
    // Private keys, configs and hidden files lie in the folder, and are not published.
    for (const char* path :
         {"/manifest-key.pem", "/MANIFEST-KEY.PEM", "/files/signing.txt", "/old-serve.json",
          "/.quorvane-release.tmp/patches/p.json", "/.git/config"}) {
        auto refused = cli.Get(path);
        ASSERT_TRUE(refused) << path;
        EXPECT_EQ(refused->status, 404) << path;
        EXPECT_EQ(refused->body.find("secret"), std::string::npos) << path;
    }
}

TEST_F(ToolServe, ASecondServerOnAPortInUseFailsInsteadOfSharingIt) {
    std::string output;
    EXPECT_EQ(tool("serve " + (m_dir / "site").string() + " --config " +
                       (m_dir / "serve.json").string() + " --port " +
                       std::to_string(m_server->port()),
                   &output),
              1);
    EXPECT_NE(output.find("Error: cannot listen on 127.0.0.1:" + std::to_string(m_server->port())),
              std::string::npos)
        << output;
}

TEST_F(ToolServe, RefusesUnsignedAndOversizedRequests) {
    std::signal(SIGPIPE, SIG_IGN); // the server may refuse a body unread and close: no signal
    auto cli = client();
    auto unsigned_request = cli.Post("/verify", "{}", "application/json");
    ASSERT_TRUE(unsigned_request);
    EXPECT_EQ(unsigned_request->status, 401);
    EXPECT_EQ(unsigned_request->body.find("key1"), std::string::npos);
    // The refusal says the service's time, by which a patcher with a wrong clock corrects its own.
    auto service_time = qv::protocol::parse_http_date(unsigned_request->get_header_value("Date"));
    ASSERT_TRUE(service_time) << unsigned_request->get_header_value("Date");
    EXPECT_LE(std::llabs(*service_time - std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()),
              5);
    auto huge = cli.Post("/verify", std::string(3 << 20, 'x'), "application/json");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);
    // The same body in chunks, which carry no length up front, and a body that only a
    // decompressor would make large.
    std::size_t sent = 0;
    auto chunked = cli.Post(
        "/verify",
        [&](std::size_t, httplib::DataSink& sink) {
            std::string piece(64 * 1024, 'x');
            sent += piece.size();
            if (sent > (3u << 20)) {
                sink.done();
                return true;
            }
            return sink.write(piece.data(), piece.size());
        },
        "application/json");
    if (chunked) { // the server may close the connection before the last chunk
        EXPECT_EQ(chunked->status, 413);
    }
    auto compressed = cli.Post("/verify", {{"Content-Encoding", "gzip"}}, std::string(100, 'x'),
                               "application/json");
    ASSERT_TRUE(compressed);
    EXPECT_EQ(compressed->status, 415);
    // Still serving after both.
    EXPECT_EQ(cli.Get("/manifest.json")->status, 200);
}

// Run reports as patchers send them, counted in /metrics; unsigned, oversized and too frequent
// ones refused and not counted; none changes what /verify accepts.
class ToolServeReports : public ::testing::Test {
protected:
    ToolServeReports() {
        qv::test::write_text(m_dir / "site/manifest.json",
                             R"({"version": "1", "patches": [], "file_hashes": {}})");
        qv::test::write_text(m_dir / "serve.json",
                             R"({"signing_key": ")" + qv::test::k_test_signing_key +
                                 R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}})");
        m_serve.emplace(m_dir / "site", m_dir / "serve.json", m_dir / "errors.txt");
    }

    static qv::protocol::Report report(int installation, bool success, std::uint64_t release) {
        qv::protocol::Report r;
        r.success = success;
        if (!success)
            r.error_kind = "network";
        r.bytes = 1000;
        r.seconds = 3;
        r.server = "127.0.0.1";
        r.release_id = release;
        r.saved_id = success ? release : release - 1;
        std::string id = std::to_string(installation);
        r.installation = std::string(32 - id.size(), 'a') + id;
        return r;
    }

    httplib::Result post(const std::string& path, const std::string& body, bool signed_ = true) {
        httplib::Client client("127.0.0.1", m_serve->port());
        std::string stamp = std::to_string(std::time(nullptr));
        httplib::Headers headers;
        if (signed_)
            headers = {{"X-Timestamp", stamp},
                       {"X-Signature", *qv::protocol::request_signature(
                                           stamp, body, qv::test::k_test_signing_key)}};
        return client.Post(path, headers, body, "application/json");
    }

    int post_report(const qv::protocol::Report& r) {
        auto answer = post("/report", *qv::protocol::encode_report(r));
        return answer ? answer->status : 0;
    }

    qv::test::TempDir m_dir;
    std::optional<ServeWithMetrics> m_serve;
};

TEST_F(ToolServeReports, CountsSignedReportsInTheMetrics) {
    ASSERT_TRUE(m_serve->metrics());
    EXPECT_EQ(post_report(report(1, false, 18)), 204);
    EXPECT_EQ(post_report(report(1, true, 18)), 204);
    EXPECT_EQ(post_report(report(2, true, 18)), 204);
    EXPECT_EQ(post_report(report(3, false, 18)), 204);
    std::string metrics = *m_serve->metrics();
    for (const char* line :
         {R"(quorvane_update_reports_total{release="18",outcome="success",error_kind="none"} 2)",
          R"(quorvane_update_reports_total{release="18",outcome="failure",error_kind="network"} 2)",
          R"(quorvane_installations{saved_id="18",channel="live"} 2)",
          R"(quorvane_installations{saved_id="17",channel="live"} 1)",
          R"(quorvane_requests_total{route="report",status="204"} 4)"})
        EXPECT_NE(metrics.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n"
                                                                                    << metrics;

    if (qv::test::run_command("command -v promtool").status != 0) {
        std::printf("promtool is not installed: the metrics' format is not checked by it\n");
        return;
    }
    qv::test::write_text(m_dir / "metrics.txt", metrics);
    auto checked = qv::test::run_command("promtool check metrics < " +
                                         (m_dir / "metrics.txt").string() + " 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST_F(ToolServeReports, RefusesUnsignedOversizedAndTooFrequentReportsAndCountsNoneOfThem) {
    std::signal(SIGPIPE, SIG_IGN); // the server may refuse a body unread and close: no signal
    std::string body = *qv::protocol::encode_report(report(1, true, 18));
    auto unsigned_report = post("/report", body, false);
    ASSERT_TRUE(unsigned_report);
    EXPECT_EQ(unsigned_report->status, 401);
    std::string tampered = body;
    tampered.replace(tampered.find("\"bytes\":1000"), 12, "\"bytes\":9999");
    {
        httplib::Client client("127.0.0.1", m_serve->port());
        std::string stamp = std::to_string(std::time(nullptr));
        auto answer = client.Post("/report",
                                  {{"X-Timestamp", stamp},
                                   {"X-Signature", *qv::protocol::request_signature(
                                                       stamp, body, qv::test::k_test_signing_key)}},
                                  tampered, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401) << "a body that is not the one signed";
    }
    std::string padded = body;
    padded.insert(padded.size() - 1,
                  R"(,"padding":")" + std::string(qv::protocol::k_max_report_body, 'x') + "\"");
    auto oversized = post("/report", padded);
    ASSERT_TRUE(oversized);
    EXPECT_EQ(oversized->status, 413);
    auto malformed = post("/report", R"({"outcome":"success"})");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 400);

    // Past the allowance of one address, reports are refused until time gives it back.
    int counted = 0, limited = 0;
    for (int i = 0; i < 80; ++i) {
        int status = post_report(report(100 + i, true, 18));
        counted += status == 204;
        limited += status == 429;
    }
    EXPECT_GT(limited, 0);
    EXPECT_LT(counted, 80);
    std::string metrics = *m_serve->metrics();
    EXPECT_NE(metrics.find(R"(quorvane_update_reports_total{release="18",outcome="success",)"
                           R"(error_kind="none"} )" +
                           std::to_string(counted) + "\n"),
              std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find(R"(quorvane_refusals_total{reason="rate_limited"} )" +
                           std::to_string(limited) + "\n"),
              std::string::npos)
        << metrics;

    // The reports left /verify as it was: an installation it does not know is still refused.
    auto verify =
        post("/verify", R"({"data_ini":"","grf_hashes":{"data.grf":"00"},"exe_hash":"00"})");
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->status, 403);
}

TEST(ToolServeConfig, WarnsWhenTheFolderHoldsNoManifestOrOthersMayReadTheConfig) {
    qv::test::TempDir dir;
    qv::test::write_text(dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}})");
    std::filesystem::create_directories(dir / "empty");
    auto start = [&] {
        // Started, it serves until killed: the warnings come before it listens.
        return qv::test::run_command("timeout 2 " + std::string(QV_TOOL_BINARY) + " serve " +
                                     (dir / "empty").string() + " --config " +
                                     (dir / "serve.json").string() + " 2>&1")
            .output;
    };
    std::filesystem::permissions(dir / "serve.json", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    std::string output = start();
    EXPECT_NE(output.find("Warning: " + (dir / "empty").string() + " holds no manifest.json"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("may be read by other users"), std::string::npos) << output;
    std::filesystem::permissions(dir / "serve.json", std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    output = start();
    EXPECT_NE(output.find("Warning: " + (dir / "serve.json").string() +
                          " may be read by other users, and it holds the signing key and the "
                          "keys: chmod 600 it"),
              std::string::npos)
        << output;
}

TEST(ToolServeConfig, RefusesToServeTheFolderThatHoldsItsConfig) {
    qv::test::TempDir dir;
    qv::test::write_text(dir / "site/serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 1, "key2": 2, "key3": 3}})");
    std::string output;
    EXPECT_EQ(
        tool("serve " + (dir / "site").string() + " --config " + (dir / "site/serve.json").string(),
             &output),
        1);
    EXPECT_NE(
        output.find("the config file " + (dir / "site/serve.json").string() + " lies inside it"),
        std::string::npos)
        << output;
}

} // namespace
