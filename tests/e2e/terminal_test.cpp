// quorvane-patcher /tui against loopback servers, in a test installation.
#include "config/build_settings.hpp"
#include "hashing/file_hash.hpp"
#include "protocol/auth.hpp"
#include "protocol/report.hpp"
#include "support/auth_service.hpp"
#include "support/command.hpp"
#include "support/grf_builder.hpp"
#include "support/installation.hpp"
#include "support/key_block.hpp"
#include "support/loopback_server.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Each test runs the built patcher as a child process in a temporary game folder, against manifest
// and authentication servers on the loopback, and judges it by exit status, output, log and the
// files it leaves. The server handlers read the fixture's manifest, signature and files when a
// request comes in, so a test sets these before it calls run() and may change them between runs.
// Handlers run on the servers' threads, which is why some tests share data with them under a
// mutex. The patcher's log also paces the servers: run() deletes it, the patcher writes it anew,
// and handlers poll it before they answer.
struct PatcherRun {
    int status = -1;
    std::string out;
    std::string err;
};

class TerminalMode : public ::testing::Test {
protected:
    // Routes are registered before the server starts. They capture the fixture, not copies of its
    // data, so what a test assigns later is what gets served.
    TerminalMode() {
        qv::test::make_installation(m_dir.path());
        m_update.server().Get("/manifest.json",
                              [this](const httplib::Request&, httplib::Response& r) {
                                  // The reply lets the patcher move on to its next status, so it
                                  // is held back until this status has reached the log.
                                  wait_for_printed("Checking for updates...\n");
                                  r.set_content(m_manifest, "application/json");
                              });
        m_update.server().Get("/manifest.json.sig",
                              [this](const httplib::Request&, httplib::Response& r) {
                                  // Read at request time as well: a test can serve one signature
                                  // to its first run and another to its second.
                                  r.set_content(m_signature, "text/plain");
                              });
        m_update.server().Get(
            R"(/files/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
                // The name after /files/ is the key. Indexing the map adds an empty entry for an
                // unknown name, so such a request gets an empty body, not a 404.
                response.set_content(m_files[request.matches[1]], "application/octet-stream");
            });
        m_update.start();
        // The same hold for the next status: the authentication service does not reply until the
        // verifying step is in the log.
        m_auth.before_reply = [this] { wait_for_printed("Verifying game files...\n"); };
    }

    // Holds a server's answer until the status printer has shown `line` (it samples every
    // 200 ms), so that every status is printed however slow the machine is. Gives up after 30 s,
    // and at once when the run logs to no file.
    static void wait_for_printed(const std::string& line) {
        // 1500 rounds of 20 ms make the 30 s.
        for (int i = 0; i < 1500; ++i) {
            std::error_code code;
            // The overload with an error code does not throw in a server thread; a path that can't
            // be checked counts as absent. The log has to exist by the first request, or the wait
            // ends at once.
            if (!std::filesystem::exists(log_path(), code))
                return;
            // Callers pass the line with its newline, so a record written only in part does not
            // match yet. A match anywhere in the file counts, also one left by an earlier run.
            if (qv::test::read_text(log_path()).find(line) != std::string::npos)
                return;
            std::this_thread::sleep_for(20ms);
        }
    }

    // Starts the patcher through the shell with its settings in the environment of this one
    // command. The values stand in single quotes, so none may hold a single quote itself. Standard
    // input is empty, so the prompt for Enter at the end of a failed run does not block. Standard
    // error goes to a file in the game folder, which keeps it apart from the output the tests
    // compare exactly.
    PatcherRun run(const std::string& manifest_url, const std::string& public_keys = "") {
        // The patcher appends to its log. Lines of an earlier run would satisfy wait_for_printed()
        // at once and turn up in logged_statuses().
        std::filesystem::remove(log_path());
        std::string command =
            "cd '" + m_dir.path().string() + "' && QUORVANE_MANIFEST_PUBLIC_KEYS='" + public_keys +
            "' QUORVANE_MANIFEST_URL='" + manifest_url + "' QUORVANE_AUTH_BASE_URL='" +
            m_auth.base_url() + "' QUORVANE_AUTH_SIGNING_KEY='" + qv::test::k_test_signing_key +
            "' " + QV_PATCHER_BINARY + " /tui /log < /dev/null 2> stderr.txt";
        auto run = qv::test::run_command(command);
        return PatcherRun{run.status, run.output, qv::test::read_text(m_dir / "stderr.txt")};
    }

    // The log lies beside the binary, not in the game folder, so it outlives a test's temporary
    // folder and is shared by whatever runs the same binary. Tests that use it can't run at the
    // same time.
    static std::filesystem::path log_path() {
        return std::filesystem::path(QV_PATCHER_BINARY).parent_path() / "patcher.log";
    }

    // The banner of a run with /log only, as it includes the line that names the log file.
    std::string banner() const {
        return "Quorvane Patcher - Terminal Mode\n==================================\n\nLogging "
               "to: " +
               log_path().string() + "\n";
    }

    // The status lines the log holds, in order: its records of the application's own steps
    // that are not the run's first line.
    static std::string logged_statuses() {
        std::string statuses;
        std::string text = qv::test::read_text(log_path());
        // The leading space and the closing bracket tie the match to the end of a record's header.
        // A record "... quorvane_patcher::app] Game is ready!" yields "Game is ready!", while one
        // of quorvane_patcher::patcher is passed over.
        const std::string mark = " quorvane_patcher::app] ";
        for (std::size_t at = 0; at < text.size();) {
            // A last line without a newline gives npos, which min() turns into the text's length;
            // the next start is then past the end and the loop stops.
            std::size_t end = std::min(text.find('\n', at), text.size());
            std::string line = text.substr(at, end - at);
            at = end + 1;
            std::size_t found = line.find(mark);
            if (found == std::string::npos || line.find("] Quorvane Patcher ") != std::string::npos)
                continue;
            statuses += line.substr(found + mark.size()) + "\n";
        }
        return statuses;
    }

    // The text stops before the website's address, which is left unchecked, and leaves out what
    // precedes the level, so callers search for it inside the log and don't compare whole lines.
    std::string started_record(const std::string& manifest_url) const {
        return fmt::format("INFO  quorvane_patcher::app] Quorvane Patcher {} started; manifest {}, "
                           "auth service {}, website ",
                           qv::config::built_in::k_version, manifest_url, m_auth.base_url());
    }

    // The game is a process of its own and may write args.txt after the patcher has exited, so
    // this polls for up to 5 s (100 times 50 ms). An empty result means that the game never
    // started.
    std::string wait_for_game() {
        for (int i = 0; i < 100 && !std::filesystem::exists(m_dir / "args.txt"); ++i)
            std::this_thread::sleep_for(50ms);
        return std::filesystem::exists(m_dir / "args.txt") ? qv::test::read_text(m_dir / "args.txt")
                                                           : "";
    }

    // The game folder. Declared before the servers, it is destroyed after them.
    qv::test::TempDir m_dir;
    qv::test::LoopbackServer m_update;
    qv::test::AuthService m_auth;
    // Valid but without patches, so a test that sets nothing goes straight from the update check
    // to the verifying step.
    std::string m_manifest = R"({"version": "1", "patches": []})";
    std::string m_signature;
    // Bodies for /files/, by the name that follows it in the address.
    std::map<std::string, std::string> m_files;
};

TEST_F(TerminalMode, ATypicalRunPrintsItsStatusesAndStartsTheGame) {
    PatcherRun result = run(m_update.url("/manifest.json"));
    EXPECT_EQ(result.status, 0) << result.err;
    // Compared whole, so a status that is missing, repeated or out of order fails the test. The
    // holds in the handlers make this exact text possible.
    EXPECT_EQ(result.out, banner() + "Checking for updates...\nVerifying game files...\n"
                                     "Game is ready!\n\nLaunching game...\n");
    // The log: the version and addresses, the run's records, the status lines among them.
    std::string log = qv::test::read_text(log_path());
    EXPECT_TRUE(log.starts_with("[")) << log;
    EXPECT_NE(log.find(started_record(m_update.url("/manifest.json"))), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  quorvane_patcher::patcher] Checking for updates from: "),
              std::string::npos)
        << log;
    // "Launching game..." is missing here on purpose of the comparison: it is printed, but it is
    // not among the log's status records.
    EXPECT_EQ(logged_statuses(),
              "Checking for updates...\nVerifying game files...\nGame is ready!\n");
    EXPECT_EQ(wait_for_game(), "1qvr1\n" + m_dir.path().string() + "\n");
    EXPECT_EQ(m_auth.last_problem, "");
    std::string exe = qv::test::read_text(m_dir / "Quorvane.exe");
    // A successful run leaves the key block for 11, 22 and 33 in the executable.
    // ARejectedInstallationLeavesTheExecutableAlone checks the opposite case.
    EXPECT_NE(exe.find(qv::test::key_block(11, 22, 33)), std::string::npos);
}

// At its end a run sends a signed report to the service; a service that never answers it holds
// up neither the game's start nor, beyond the report's short time-out, the patcher's exit.
TEST_F(TerminalMode, ARunEndsWithASignedReportThatNeverHoldsUpTheGame) {
    // Guards the three strings, which the server's thread writes and the test's thread reads.
    std::mutex mutex;
    std::string body, timestamp, signature;
    bool game_started_while_unanswered = false;
    std::atomic<bool> released{false};
    m_auth.on_report = [&](const httplib::Request& request) {
        {
            // The lock ends with this block, before the long waits, so the test's thread is not
            // kept from the strings while the handler sleeps.
            std::lock_guard lock(mutex);
            body = request.body;
            timestamp = request.get_header_value("X-Timestamp");
            signature = request.get_header_value("X-Signature");
        }
        // Up to 2 s for the game to appear while the report is still unanswered. If the patcher
        // waited for the answer before starting the game, args.txt would not be there when this
        // loop ends.
        for (int i = 0; i < 100 && !std::filesystem::exists(m_dir / "args.txt"); ++i)
            std::this_thread::sleep_for(20ms);
        game_started_while_unanswered = std::filesystem::exists(m_dir / "args.txt");
        // Never answered while the patcher waits: held past its time-out.
        for (int i = 0; i < 500 && !released; ++i)
            std::this_thread::sleep_for(20ms);
    };
    // Only the patcher's own run is timed; the wait for the game further down is not part of it.
    auto started = std::chrono::steady_clock::now();
    PatcherRun result = run(m_update.url("/manifest.json"));
    auto ended = std::chrono::steady_clock::now();
    // Ends the handler's second wait, which could otherwise go on for 10 s (500 times 20 ms) after
    // the patcher has gone.
    released = true;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(wait_for_game(), "1qvr1\n" + m_dir.path().string() + "\n");
    std::lock_guard lock(mutex);
    ASSERT_FALSE(body.empty()) << "no report was sent";
    EXPECT_TRUE(game_started_while_unanswered) << "the game waited for the report";
    EXPECT_LT(ended - started, 20s) << "the patcher's exit waits for the report's time-out only";
    // The signature is worked out again from the timestamp and body as received and from the key
    // that run() passes in. The raw body is used, since decoding and encoding it again could
    // change its bytes.
    EXPECT_EQ(signature,
              *qv::protocol::request_signature(timestamp, body, qv::test::k_test_signing_key));
    auto report = qv::protocol::decode_report(body);
    ASSERT_TRUE(report) << report.error().message() << "\n" << body;
    EXPECT_TRUE(report->success);
    EXPECT_EQ(report->error_kind, std::nullopt);
    EXPECT_EQ(report->channel, "live");
    // The server named in the report is the one the manifest came from, not the service that
    // receives the report.
    EXPECT_EQ(report->server, "127.0.0.1:" + std::to_string(m_update.port()));
    // The patcher writes this file during the run; the id in the report must be the one stored
    // there.
    auto settings = nlohmann::json::parse(qv::test::read_text(m_dir / "patcher_settings.json"));
    EXPECT_EQ(report->installation, settings["installation_id"]) << "kept in the game folder";
}

TEST_F(TerminalMode, AFailedRunReportsItsKindAndKeepsItsInstallationId) {
    std::mutex mutex;
    std::vector<std::string> bodies;
    m_auth.on_report = [&](const httplib::Request& request) {
        std::lock_guard lock(mutex);
        bodies.push_back(request.body);
    };
    // A settings file that has no installation id yet but does have a key named "later". The
    // patcher has to add its id without dropping or changing what is there, which the last two
    // checks confirm.
    qv::test::write_text(m_dir / "patcher_settings.json",
                         R"({"download_limit": 0, "later": "kept"})");
    // The result is not looked at here: the first report, decoded below, tells whether this run
    // succeeded.
    run(m_update.url("/manifest.json"));
    // The first patcher has exited by now, so only the second run gets the broken manifest.
    m_manifest = "not json";
    PatcherRun failed = run(m_update.url("/manifest.json"));
    EXPECT_NE(failed.status, 0);
    // Gives the handler up to 2 s to store the second body, as the patcher's exit does not prove
    // that it has done so.
    for (int i = 0; i < 100; ++i) {
        // The lock lives as long as the if statement. It is released before the sleep, so the
        // handler can add its body meanwhile.
        if (std::lock_guard lock(mutex); bodies.size() >= 2)
            break;
        std::this_thread::sleep_for(20ms);
    }
    std::lock_guard lock(mutex);
    // Exactly one report for each run. The runs follow one another, so the bodies are in their
    // order.
    ASSERT_EQ(bodies.size(), 2u);
    auto first = qv::protocol::decode_report(bodies[0]);
    auto second = qv::protocol::decode_report(bodies[1]);
    ASSERT_TRUE(first && second) << bodies[0] << "\n" << bodies[1];
    EXPECT_TRUE(first->success);
    EXPECT_FALSE(second->success);
    // A manifest that arrives but can't be parsed is counted as a failed update check.
    EXPECT_EQ(second->error_kind, "update_check");
    EXPECT_EQ(first->installation, second->installation) << "the same id run after run";
    auto settings = nlohmann::json::parse(qv::test::read_text(m_dir / "patcher_settings.json"));
    EXPECT_EQ(settings["later"], "kept");
    EXPECT_EQ(settings["download_limit"], 0);
}

TEST_F(TerminalMode, PatchesBeforeTheKeyStep) {
    // The same string is served and measured for the manifest, so hash and size fit the download:
    // "fresh file" gives size 10.
    m_files["new.txt"] = "fresh file";
    const std::string& content = m_files["new.txt"];
    // Doubled braces are literal ones to fmt; the three single pairs take the address, the hash
    // and the size in this order.
    m_manifest = fmt::format(
        R"({{"version": "2", "patches": [{{"type": "file", "id": 4, "path": "data/new.txt",
           "url": "{}", "hash": "{}", "size": {}}}, {{"type": "delete", "id": 5, "path": "gone.txt"}}]}})",
        m_update.url("/files/new.txt"),
        qv::hashing::blake3_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())),
        content.size());
    PatcherRun result = run(m_update.url("/manifest.json"));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(qv::test::read_text(m_dir / "data/new.txt"), "fresh file");
    // The patches have ids 4 and 5, and the state keeps the last one, so the delete patch counts
    // as applied too. The text is compared exactly, indentation included.
    EXPECT_EQ(qv::test::read_text(m_dir / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": 5\n}");
    // Only the end is compared: no handler holds back the statuses shown while patching, so which
    // of them get printed depends on timing.
    EXPECT_TRUE(result.out.ends_with("Game is ready!\n\nLaunching game...\n")) << result.out;
}

TEST_F(TerminalMode, ABuildWithKeysPatchesOnlyFromASignedManifest) {
    // The first run accepts only the first key; the other one makes a well-formed signature by a
    // signer who is not on the list.
    qv::test::SigningKey key, other;
    m_files["new.txt"] = "fresh file";
    const std::string& content = m_files["new.txt"];
    m_manifest = fmt::format(
        R"({{"version": "2", "patches": [{{"type": "file", "id": 4, "path": "data/new.txt",
           "url": "{}", "hash": "{}", "size": {}}}]}})",
        m_update.url("/files/new.txt"),
        qv::hashing::blake3_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())),
        content.size());

    // Signed after the manifest is complete, because the signature covers its exact text.
    m_signature = other.sign_base64(m_manifest);
    PatcherRun refused = run(m_update.url("/manifest.json"), key.public_key_base64());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("Error: Manifest signature is missing or invalid: the manifest and "
                               "its signature do not match"),
              std::string::npos)
        << refused.out;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data/new.txt")); // nothing downloaded
    EXPECT_FALSE(std::filesystem::exists(m_dir / "patcher_state.json"));

    // The manifest stays the same and only the signer changes. The matching key is second in the
    // comma-separated list, so the patcher has to look beyond the first.
    m_signature = key.sign_base64(m_manifest);
    PatcherRun accepted = run(m_update.url("/manifest.json"),
                              other.public_key_base64() + "," + key.public_key_base64());
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(qv::test::read_text(m_dir / "data/new.txt"), "fresh file");
}

TEST_F(TerminalMode, AFailureIsReportedAndTheGameIsNotStarted) {
    // Nothing listens on the port, so the connection fails at once. No handler slows this run
    // down, and the output expected below has no "Checking for updates..." line.
    PatcherRun result =
        run("http://127.0.0.1:" + std::to_string(qv::test::unused_port()) + "/manifest.json");
    const std::string message =
        "Failed to connect to server. Please check your internet connection and firewall settings.";
    EXPECT_EQ(result.status, 1);
    // The error is printed once, as the last status, and the prompt follows.
    EXPECT_EQ(result.out, banner() + "Error: " + message + "\n");
    EXPECT_EQ(result.err.find(message), std::string::npos) << result.err;
    // The prompt goes to standard error. With empty input it returns at once and the run can end.
    EXPECT_TRUE(result.err.ends_with("\nPress Enter to exit...\n")) << result.err;
    // The log has the failure twice, as the last status and as an error record, although the
    // player sees it once.
    EXPECT_TRUE(logged_statuses().ends_with("Error: " + message + "\nERROR: " + message + "\n"))
        << logged_statuses();
    // A game started by mistake would need a moment to write args.txt; checking at once could miss
    // it.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "args.txt"));
}

TEST_F(TerminalMode, AFailureIsFollowedByItsCause) {
    std::filesystem::remove(log_path()); // a run without /log: the servers wait for nothing
    // Written out because run() always passes /log and the address of the fixture's own
    // authentication service. Here the manifest is served as usual and only the authentication
    // address leads nowhere.
    std::string command =
        "cd '" + m_dir.path().string() + "' && QUORVANE_MANIFEST_URL='" +
        m_update.url("/manifest.json") +
        "' QUORVANE_AUTH_BASE_URL='http://127.0.0.1:" + std::to_string(qv::test::unused_port()) +
        "' " + QV_PATCHER_BINARY + " /tui < /dev/null 2> stderr.txt";
    auto run = qv::test::run_command(command);
    EXPECT_EQ(run.status, 1);
    // The newline in front makes sure that the status begins a line.
    const std::string status = "\nVerification failed: Failed to reach auth service\n";
    std::size_t at = run.output.find(status);
    ASSERT_NE(at, std::string::npos) << run.output;
    // The line below says what the connection met, in the system's words.
    std::string cause = run.output.substr(at + status.size());
    // The system's wording varies, so only its form is checked: more than a bare newline, not the
    // status over again, and a finished line.
    EXPECT_TRUE(cause.size() > 1 && cause.find("Failed to reach") == std::string::npos &&
                cause.ends_with("\n"))
        << run.output;
}

TEST_F(TerminalMode, AFailedStartSaysWhichFileAndWhy) {
    // This replaces the whole mode: the owner may read and write, nobody may execute. The patcher
    // can still change the file in the key step, so the run gets as far as the launch before it
    // fails.
    std::filesystem::permissions(m_dir / "Quorvane.exe", std::filesystem::perms::owner_read |
                                                             std::filesystem::perms::owner_write);
    PatcherRun result = run(m_update.url("/manifest.json"));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("Failed to launch game: "), std::string::npos) << result.err;
    // The line below names the executable when the system's text does not.
    EXPECT_NE(result.err.find("\n" + (m_dir / "Quorvane.exe").string()), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(m_dir / "args.txt"));
}

TEST_F(TerminalMode, TheLogIsAppendedRunAfterRun) {
    std::string url = m_update.url("/manifest.json");
    ASSERT_EQ(run(url).status, 0);
    std::string first = qv::test::read_text(log_path());
    // The second run is started by hand, since run() would delete the log that it should append
    // to. The first run's lines are still there, so the handlers' waits end at once.
    std::string command = "cd '" + m_dir.path().string() + "' && QUORVANE_MANIFEST_URL='" + url +
                          "' QUORVANE_AUTH_BASE_URL='" + m_auth.base_url() +
                          "' QUORVANE_AUTH_SIGNING_KEY='" + qv::test::k_test_signing_key + "' " +
                          QV_PATCHER_BINARY + " /tui /log < /dev/null 2> stderr.txt";
    ASSERT_EQ(qv::test::run_command(command).status, 0);
    std::string both = qv::test::read_text(log_path());
    // The first run's text must still be there, unchanged, at the start.
    EXPECT_TRUE(both.starts_with(first));
    std::string started = started_record(url);
    // The search begins where the first run's text ended, so that run's own record can't be taken
    // for the second one's.
    std::size_t second = both.find(started, first.size());
    EXPECT_NE(second, std::string::npos) << both;
}

// A download of 2 MB that stalls halfway for a while: the printer sees it under way.
class TerminalDetail : public TerminalMode {
protected:
    // The base constructor has already started the server; this route is added before a test
    // launches the patcher. It then replaces the manifest, whose hash and size come from
    // m_content, a member that is initialised before this body runs.
    TerminalDetail() {
        m_update.server().Get(
            "/slow/big.bin", [this](const httplib::Request&, httplib::Response& response) {
                // The provider is called again with a new offset until the announced size has been
                // sent.
                response.set_content_provider(
                    m_content.size(), "application/octet-stream",
                    [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                        // Of 2097152 bytes the first call, at offset 0, sends 1048576. The second,
                        // at offset 1048576, first sleeps 1.5 s and then sends the rest. The pause
                        // spans several of the printer's 200 ms samples, so one of them sees 1.0
                        // MB of 2.0 MB.
                        std::size_t half = m_content.size() / 2;
                        std::size_t end = offset < half ? half : m_content.size();
                        if (offset == half)
                            std::this_thread::sleep_for(1500ms);
                        sink.write(m_content.data() + offset, end - offset);
                        // True tells the server to go on; false would break off the transfer.
                        return true;
                    });
            });
        m_manifest = fmt::format(
            R"({{"version": "2", "patches": [{{"type": "file", "id": 4, "path": "data/big.bin",
               "url": "{}", "hash": "{}", "size": {}}}]}})",
            m_update.url("/slow/big.bin"),
            qv::hashing::blake3_hex(std::span(
                reinterpret_cast<const std::uint8_t*>(m_content.data()), m_content.size())),
            m_content.size());
    }

    // Percentage, bytes, speed and time left, as the window shows them.
    static constexpr const char* k_detail =
        "[0-9]+% \u00b7 1\\.0 MB of 2\\.0 MB \u00b7 [0-9.]+ MB/s \u00b7 [0-9]+ s left";

    // The size is tied to the pattern above, which expects exactly 1.0 MB of 2.0 MB at the halfway
    // stop. Another size needs another pattern.
    const std::string m_content = std::string(2 * 1048576, 'x');
};

TEST_F(TerminalDetail, PipedItIsALineOfItsOwn) {
    PatcherRun result = run(m_update.url("/manifest.json"));
    EXPECT_EQ(result.status, 0) << result.err;
    // A newline on both sides: in a pipe the detail stands alone on its line, with no carriage
    // return.
    EXPECT_TRUE(std::regex_search(result.out, std::regex(std::string("\n") + k_detail + "\n")))
        << result.out;
    EXPECT_TRUE(result.out.ends_with("Game is ready!\n\nLaunching game...\n")) << result.out;
}

TEST_F(TerminalDetail, OnATerminalItIsRewrittenInPlace) {
    // script(1) gives the patcher a terminal and copies what it prints.
    std::filesystem::remove(log_path()); // a run without /log: the servers wait for nothing
    // With -e script returns the patcher's own exit status, -q drops its own messages, and its
    // record of the session goes to /dev/null. The inner command has single quotes of its own, so
    // the binary's path may not contain any.
    std::string command = "cd '" + m_dir.path().string() + "' && QUORVANE_MANIFEST_URL='" +
                          m_update.url("/manifest.json") + "' QUORVANE_AUTH_BASE_URL='" +
                          m_auth.base_url() + "' QUORVANE_AUTH_SIGNING_KEY='" +
                          qv::test::k_test_signing_key + "' script -qec '" + QV_PATCHER_BINARY +
                          " /tui' /dev/null < /dev/null";
    auto run = qv::test::run_command(command);
    EXPECT_EQ(run.status, 0) << run.output;
    // A terminal turns a newline into a carriage return and a newline, so text on a fresh line
    // follows the newline. A carriage return right before the detail therefore means that the line
    // was rewritten, and the next check rules out a fresh line.
    EXPECT_TRUE(std::regex_search(run.output, std::regex(std::string("\r") + k_detail)))
        << run.output;
    EXPECT_FALSE(std::regex_search(run.output, std::regex(std::string("\n") + k_detail)))
        << run.output;
    EXPECT_NE(run.output.find("Game is ready!"), std::string::npos) << run.output;
}

TEST_F(TerminalMode, ARejectedInstallationLeavesTheExecutableAlone) {
    // The service answers, but with a refusal, unlike the test where it can't be reached.
    m_auth.reply_status = 403;
    // The reason tries to clear the player's console: it is shown, not obeyed.
    m_auth.reply_body = R"({"status":"error","reason":"unknown client\u001b[2J"})";
    // Kept to compare the whole file afterwards: a refusal must come before any change to the
    // executable.
    std::string before = qv::test::read_text(m_dir / "Quorvane.exe");
    PatcherRun result = run(m_update.url("/manifest.json"));
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.ends_with(
        "Verification failed: Auth service rejected request: unknown client\\x1b[2J\n"))
        << result.out;
    EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
    EXPECT_EQ(qv::test::read_text(m_dir / "Quorvane.exe"), before);
}

} // namespace
