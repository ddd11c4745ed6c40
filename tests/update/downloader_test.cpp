#include "net/client_settings.hpp"
#include "support/fake_http_client.hpp"
#include "support/http_scenarios.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace qv::update {
namespace {

// Holds both sides of a download: the fake server's behavior in the fields from m_body to
// m_content_range, and the record of what happened in m_ranges and m_shown. Each test gets a new
// instance, so a setting lasts for one test, but several downloads within a test share it.
class DownloadFile : public ::testing::Test {
protected:
    DownloadFile() {
        // The handlers read the fields when a request arrives, so a test can set m_body after the
        // fixture is built and change it between downloads.
        m_client.on(url("/file"),
                    [this](const net::Request&) { return test::FakeReply(200, m_body); });
        m_client.on(url("/missing"),
                    [](const net::Request&) { return test::FakeReply(404, "not here"); });
        m_client.on(url("/cut"), [](const net::Request&) {
            // 100000 bytes, the connection broken after 50000.
            test::FakeReply cut(200, std::string(100000, 'c'));
            cut.cut_after = 50000;
            return cut;
        });
        m_client.on(url("/endless"), [](const net::Request&) {
            // Far more than any test announces.
            return test::FakeReply(200, std::string(16 << 20, 'e'));
        });
        m_client.on(url("/resumable"),
                    [this](const net::Request& request) { return serve_resumable(request); });
    }

    static std::string url(std::string_view path) {
        return "https://files.test" + std::string(path);
    }

    // m_body, as a server with ranges serves it: the first whole-file request is cut after
    // m_cut_at bytes (when set); a Range request gets the rest with m_content_range (by default
    // the right one), or m_range_status.
    test::FakeReply serve_resumable(const net::Request& request) {
        std::string range = test::header_value(request, "Range");
        // One entry for each request, with an empty string for a request without Range, so tests
        // can check the number and order of attempts as well as their offsets.
        m_ranges.push_back(range);
        if (m_ignore_range || range.empty()) {
            test::FakeReply whole(200, m_body);
            // Only the first whole-file answer is cut. Without m_was_cut, a client that starts
            // over would be cut at the same place each time.
            if (m_cut_at && !m_was_cut)
                whole.cut_after = *m_cut_at;
            m_was_cut = m_was_cut || m_cut_at.has_value();
            return whole;
        }
        if (m_range_status != 206)
            return test::FakeReply(m_range_status);
        // For "bytes=120000-" the text after the equals sign is "120000-", and stoull stops at the
        // dash.
        std::size_t first = std::stoull(range.substr(range.find('=') + 1));
        // The last position is inclusive, hence the size less one: for 300000 bytes from 120000
        // this gives "bytes 120000-299999/300000".
        std::string content_range = m_content_range.value_or(
            fmt::format("bytes {}-{}/{}", first, m_body.size() - 1, m_body.size()));
        // substr throws when it starts past the end, so an offset beyond the body gives an empty
        // rest.
        test::FakeReply rest(206, m_body.substr(std::min(first, m_body.size())));
        // An empty m_content_range means a 206 without that header, while an unset one means the
        // right value.
        if (!content_range.empty())
            rest.content_range = content_range;
        return rest;
    }

    // Calls download_file with the fixture's client, tally and delays, and drops the outcome;
    // tests that need its fields call download_file themselves. The default announced size, 100
    // MiB, is above every body served here, so the size limit plays no part unless a test names a
    // size.
    Result<> download(const std::string& path, const std::filesystem::path& destination,
                      std::uint64_t announced_size = 100 << 20) {
        QV_TRY(download_file(m_client, url(path), destination, announced_size, tally(), {},
                             m_retry_delays));
        return {};
    }

    test::FakeHttpClient m_client;
    test::TempDir m_dir;
    std::string m_body;
    std::vector<std::chrono::milliseconds> m_retry_delays; // none unless a test wants them
    std::optional<std::size_t> m_cut_at;
    bool m_was_cut = false;
    bool m_ignore_range = false;
    int m_range_status = 206;
    std::optional<std::string> m_content_range;
    std::vector<std::string> m_ranges;
    UpdateProgress m_shown;
    std::uint64_t m_total = 0; // the run's bytes in all, set before the first download
    std::optional<TransferTally> m_tally;

    // The run's tally, 1000 bytes done before these downloads.
    TransferTally& tally() {
        // Made at the first download and not in the constructor, because it takes m_total by then
        // set by the test. Later downloads in the same test go on counting in it.
        if (!m_tally)
            m_tally.emplace(&m_shown, m_total, std::chrono::steady_clock::now(), 1000);
        return *m_tally;
    }
};

TEST_F(DownloadFile, StreamsIntoNewFoldersAndReportsProgress) {
    m_body = std::string(3 << 20, 'z');
    // The total is the 1000 bytes already done plus twice the body, so one download ends at
    // 3146728 of 6292456, about 0.50008. Leaving out the earlier 1000 bytes would give 0.5, which
    // the tolerance of 1e-6 tells apart.
    m_total = 1000 + m_body.size() * 2;
    ASSERT_TRUE(download("/file", m_dir / "a/b/c/file.bin"));
    EXPECT_EQ(test::read_text(m_dir / "a/b/c/file.bin"), m_body);
    EXPECT_NEAR(m_shown.snapshot().progress, (1000.0 + m_body.size()) / m_total, 1e-6);
    EXPECT_TRUE(m_shown.snapshot().speed.ends_with(" MB/s"));
}

// With a cap, every piece waits its turn (even from a client that hands them over at once), the
// speed shown says it is capped, and a stop request ends the wait.
TEST_F(DownloadFile, ACapHoldsTheDownloadToItsRateAndIsShown) {
    m_body = std::string(600 << 10, 'c');
    m_total = 1000 + m_body.size();
    net::ClientOptions options;
    options.rate_limit = std::make_shared<net::RateLimit>(1 << 20);
    tally().show_capped(options.rate_limit);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(download_file(m_client, url("/file"), m_dir / "capped.bin", m_body.size(), tally(),
                              options, m_retry_delays));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(580));
    EXPECT_EQ(test::read_text(m_dir / "capped.bin"), m_body);
    EXPECT_TRUE(m_shown.snapshot().speed.ends_with(" MB/s (capped)")) << m_shown.snapshot().speed;

    std::atomic<bool> stop{true};
    options.cancel = &stop;
    auto stopped = download_file(m_client, url("/file"), m_dir / "stopped.bin", m_body.size(),
                                 tally(), options, m_retry_delays);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), net::k_cancelled_text);
}

TEST_F(DownloadFile, ADownloadLargerThanTheFreeSpaceIsRefusedBeforeAnyRequest) {
    m_body = "never asked for";
    // 2^62 bytes are 4 EiB, more than a disk has free. The /resumable handler notes each request
    // in m_ranges, so an empty list afterwards proves that the server was not asked.
    auto result = download("/resumable", m_dir / "huge.bin", std::uint64_t{1} << 62);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("Not enough free space in " +
                                                     m_dir.path().string() + ": "))
        << result.error().message();
    EXPECT_TRUE(m_ranges.empty());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "huge.bin"));
}

TEST_F(DownloadFile, AnEmptyBodyGivesAnEmptyFileAndNoProgress) {
    // 11 bytes, against the 4 announced below.
    test::write_text(m_dir / "file.bin", "old content");
    // Longer than announced: not a part to continue.
    auto result = download("/file", m_dir / "file.bin", 4);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), "");
    // No byte arrived and m_total is 0, so there is neither a share nor a speed to show.
    EXPECT_EQ(m_shown.snapshot().progress, 0.0f);
    EXPECT_EQ(m_shown.snapshot().speed, "");
}

TEST_F(DownloadFile, AnErrorAnswerLeavesTheDestinationUntouched) {
    // Shorter than the announced size, this file could be a part from an earlier run, so an error
    // answer must not cost the user what is there.
    test::write_text(m_dir / "file.bin", "keep me");
    test::LogCapture capture;
    auto result = download("/missing", m_dir / "file.bin");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to download file: HTTP 404 Not Found");
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), "keep me");
    // The log says which file it was.
    EXPECT_TRUE(capture.contains("Download of " + url("/missing") +
                                 " failed: the server answered HTTP 404 Not Found"));
}

TEST_F(DownloadFile, ACutTransferFailsAndLeavesWhatArrived) {
    test::LogCapture capture;
    // With no retry delays there is a single attempt, which the log line below gives as "1 try".
    // The 50000 bytes that arrived stay on disk for a later run to continue.
    auto result = download("/cut", m_dir / "file.bin");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    auto messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("Download of " + url("/cut") + " failed after 1 try: ");
    }));
    EXPECT_EQ(std::filesystem::file_size(m_dir / "file.bin"), 50000u);
}

// Gives bytes that depend on their position, starting 0, 30, 61, 92 and repeating only after
// 65536. A rest joined at the wrong offset therefore shows up in a comparison, which it would not
// in a body of one repeated letter.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7919) >> 8);
    return bytes;
}

TEST_F(DownloadFile, ACutTransferResumesInTheSameRun) {
    m_body = pattern(1 << 20);
    // This comes to 419430 bytes, so the second request must ask for "bytes=419430-".
    m_cut_at = (1 << 20) * 4 / 10; // 40%
    // A single delay allows a single retry, and it is kept short so that the test does not wait.
    m_retry_delays = {std::chrono::milliseconds(10)};
    test::LogCapture capture;
    ASSERT_TRUE(download("/resumable", m_dir / "file.bin", m_body.size()));
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), m_body);
    EXPECT_EQ(m_ranges, (std::vector<std::string>{"", fmt::format("bytes={}-", *m_cut_at)}));
    EXPECT_LT(m_client.bytes_sent(), m_body.size() * 16 / 10);
    auto messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("Download of " + url("/resumable") + " broke (");
    }));
}

TEST_F(DownloadFile, APartKeptFromAnEarlierRunIsContinued) {
    m_body = pattern(300000);
    test::write_text(m_dir / "file.bin", m_body.substr(0, 120000));
    // Called directly because download() drops the outcome, and whether the file was resumed is
    // what matters here.
    auto outcome = download_file(m_client, url("/resumable"), m_dir / "file.bin", m_body.size(),
                                 tally(), {}, {});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->resumed);
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), m_body);
    // One request was enough: the 120000 bytes on disk were kept, and the 180000 missing ones were
    // added after them.
    EXPECT_EQ(m_ranges, (std::vector<std::string>{"bytes=120000-"}));

    // A server that ignores Range sends the whole file: it replaces the part.
    m_ignore_range = true;
    m_ranges.clear();
    test::write_text(m_dir / "file.bin", m_body.substr(0, 120000));
    outcome = download_file(m_client, url("/resumable"), m_dir / "file.bin", m_body.size(), tally(),
                            {}, {});
    ASSERT_TRUE(outcome);
    // The part was there and a range was asked for, but the answer was a 200, so the file must not
    // count as resumed and the body must not be appended to the part.
    EXPECT_FALSE(outcome->resumed);
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), m_body);

    // 416: the part is dropped and the file downloaded once more from the start.
    m_ignore_range = false;
    // Only requests with a Range get the 416. The 10 bytes of "stale part" lead to "bytes=10-",
    // and the second request, without Range, is answered with the whole body.
    m_range_status = 416;
    m_ranges.clear();
    test::write_text(m_dir / "file.bin", "stale part");
    ASSERT_TRUE(download("/resumable", m_dir / "file.bin", m_body.size()));
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), m_body);
    EXPECT_EQ(m_ranges, (std::vector<std::string>{"bytes=10-", ""}));
}

// A 206 may be appended only if its range starts where the part ends and its total is the
// announced size. Otherwise the file would be a mix of bytes from different places or versions.
TEST_F(DownloadFile, AWrongPartialAnswerIsAClearFailure) {
    m_body = pattern(300000);
    struct Case {
        const char* what;
        std::optional<std::string> kept;
        std::optional<std::string> content_range;
        std::string error;
    };
    std::string resumable = url("/resumable");
    // The part has 1000 bytes, so the one right answer is "bytes 1000-299999/300000". The cases
    // break its start, its total and its presence in turn.
    const Case cases[] = {
        {"a range that does not continue the part", m_body.substr(0, 1000), "bytes 0-299999/300000",
         "The server answered the request for bytes 1000- of the 300000 bytes of " + resumable +
             " with the range \"bytes 0-299999/300000\""},
        {"another total", m_body.substr(0, 1000), "bytes 1000-299999/400000",
         "The server answered the request for bytes 1000- of the 300000 bytes of " + resumable +
             " with the range \"bytes 1000-299999/400000\""},
        {"no Content-Range", m_body.substr(0, 1000), "",
         "The server answered the request for bytes 1000- of the 300000 bytes of " + resumable +
             " with the range \"\""},
    };
    for (const Case& c : cases) {
        // Written again for each case, since each failure removes the part.
        test::write_text(m_dir / "file.bin", *c.kept);
        m_content_range = c.content_range;
        auto result = download("/resumable", m_dir / "file.bin", m_body.size());
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().message(), c.error) << c.what;
        // Never a wrong file; and the part is gone, so the next run asks for the whole file.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "file.bin")) << c.what;
    }
    // A 206 to a request for the whole file.
    m_client.on(url("/always-partial"), [](const net::Request&) {
        // The range covers all of the 2 announced bytes, but nothing was asked for in parts:
        // other.bin does not exist yet, so the request has no Range.
        test::FakeReply partial(206, "ab");
        partial.content_range = "bytes 0-1/2";
        return partial;
    });
    auto unasked = download("/always-partial", m_dir / "other.bin", 2);
    ASSERT_FALSE(unasked);
    EXPECT_EQ(unasked.error().message(),
              "The server answered 206 Partial Content to a request for the whole of " +
                  url("/always-partial"));
    // A range answer longer than announced.
    m_content_range.reset();
    // The server again states its true range, with a total of 300000, while 299990 bytes are
    // announced.
    test::write_text(m_dir / "file.bin", m_body.substr(0, 1000));
    auto longer = download("/resumable", m_dir / "file.bin", m_body.size() - 10);
    ASSERT_FALSE(longer);
}

TEST_F(DownloadFile, ABrokenTransferIsTriedThreeTimesThenFails) {
    // Three delays match the three "trying again in" lines expected below. An attempt that brings
    // new bytes is logged as continuing and does not use up a delay.
    m_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                      std::chrono::milliseconds(4)};
    test::LogCapture capture;
    auto result = download("/cut", m_dir / "file.bin", 100000);
    ASSERT_FALSE(result);
    // The first attempt brought half the file and is not counted; the server sends the same
    // half again to every Range request, so the three that follow bring nothing new.
    auto messages = capture.messages();
    // Counts the log lines that report a break and also contain the given words, which tell what
    // the downloader does next.
    auto count = [&](std::string_view end) {
        return std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.find(" broke (") != m.npos && m.find(end) != m.npos;
        });
    };
    EXPECT_EQ(count("; continuing it"), 1);
    EXPECT_EQ(count("; trying again in"), 3);
}

// A server that ignores Range, on a line too slow for the overall limit: the attempt that timed
// out brought data, the next one starts over without that limit, and the file arrives.
TEST_F(DownloadFile, ALongDownloadFromAServerThatIgnoresRangeArrives) {
    net::ClientOptions options;
    options.ca_bundle_pem = test::http_scenarios().ca_pem;
    // The overall limit is short enough for the first attempt to run into it. The stall limit is a
    // separate one: it ends a transfer only when data stops arriving, so a slow but steady line is
    // not cut off by it.
    options.total_timeout = std::chrono::milliseconds(1000);
    options.stall_timeout = std::chrono::seconds(5);
    // Within this test the name hides the fixture's url(), so the log text below is built from the
    // real server's address.
    const std::string& url = test::http_scenarios().trickle;
    test::LogCapture capture;
    auto outcome = download_file(net::system_http_client(), url, m_dir / "slow.bin", 200000,
                                 tally(), options, m_retry_delays);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(test::read_text(m_dir / "slow.bin"), std::string(200000, 't'));
    EXPECT_TRUE(capture.contains("The server of " + url +
                                 " does not continue downloads; the next attempts may take as "
                                 "long as data keeps arriving"));
}

// A server that ignores Range and breaks every answer at the same byte: finding that it does not
// continue downloads costs one restart that is not counted, then come the three retries.
TEST_F(DownloadFile, AServerThatNeverContinuesIsRestartedOnceThenTriedThreeTimes) {
    m_body = pattern(100000);
    static constexpr std::size_t k_break_at = 40000;
    m_client.on(url("/breaks"), [this](const net::Request& request) {
        m_ranges.push_back(test::header_value(request, "Range"));
        test::FakeReply whole(200, m_body);
        whole.cut_after = k_break_at;
        return whole;
    });
    m_retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(2),
                      std::chrono::milliseconds(4)};
    auto result = download_file(m_client, url("/breaks"), m_dir / "file.bin", m_body.size(),
                                tally(), net::download_client_options(), m_retry_delays);
    ASSERT_FALSE(result);
    // The first answer brought data; the second showed the server sends the whole file again.
    EXPECT_EQ(m_ranges, (std::vector<std::string>{"", "bytes=40000-", "bytes=40000-",
                                                  "bytes=40000-", "bytes=40000-", "bytes=40000-"}));
    EXPECT_EQ(m_client.bytes_sent(), 6 * k_break_at);
}

// A server that sends a few bytes a second passes every stall limit. Where another follows, it
// is left once it falls under the minimum rate, what it sent is continued by the next one, and it
// is asked last from then on; alone, it is waited for, as the last server always is.
TEST_F(DownloadFile, AServerUnderTheMinimumRateHandsTheDownloadToTheNextOne) {
    m_body = pattern(300000);
    m_client.on("https://crawl.test/a", [this](const net::Request& request) {
        test::FakeReply crawling = test::file_reply(request, m_body);
        crawling.pace = 1000; // bytes per second
        return crawling;
    });
    std::vector<std::string> mirror_ranges;
    m_client.on("https://mirror.test/a", [&](const net::Request& request) {
        mirror_ranges.push_back(test::header_value(request, "Range"));
        return test::file_reply(request, m_body);
    });
    const std::vector<std::string> sources{"https://crawl.test/a", "https://mirror.test/a"};
    FailedServers failed;
    test::LogCapture capture;
    auto moved = download_file(m_client, sources, m_dir / "moved.bin", m_body.size(), tally(),
                               net::download_client_options(), m_retry_delays, &failed);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->source, 1u);
    EXPECT_EQ(test::read_text(m_dir / "moved.bin"), m_body);
    // One window of the minimum rate's at the crawling pace arrived, and was continued.
    std::size_t crawled =
        1000 * std::chrono::duration_cast<std::chrono::seconds>(net::k_fallback_minimum_rate.window)
                   .count();
    EXPECT_EQ(mirror_ranges, (std::vector<std::string>{fmt::format("bytes={}-", crawled)}));
    EXPECT_EQ(failed.ordered(sources), (std::vector<std::string>{sources[1], sources[0]}));
    auto messages = capture.messages();
    EXPECT_TRUE(std::ranges::any_of(messages, [](const std::string& message) {
        return message.starts_with("Download of https://crawl.test/a is too slow (") &&
               message.ends_with("); trying https://mirror.test/a");
    }));

    auto alone = download_file(m_client, sources[0], m_dir / "alone.bin", m_body.size(), tally(),
                               net::download_client_options(), m_retry_delays);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(test::read_text(m_dir / "alone.bin"), m_body);
}

// The same through the system's client, with the minimum rate scaled down: a server that sends
// 100 KB/s where 1 MiB/s is asked gives way to the next, and finishes where it is the only one.
TEST_F(DownloadFile, ACrawlingServerIsLeftForTheNextOneButFinishesAlone) {
    net::ClientOptions options = net::download_client_options();
    options.ca_bundle_pem = test::http_scenarios().ca_pem;
    options.fallback = net::FallbackLimits{
        .after = std::chrono::seconds(4),
        .minimum_rate = {.bytes_per_second = 1 << 20, .window = std::chrono::milliseconds(500)}};
    const std::string& crawling = test::http_scenarios().trickle;
    const std::vector<std::string> sources{crawling, crawling + "?another-copy"};
    FailedServers failed;
    auto moved = download_file(net::system_http_client(), sources, m_dir / "moved.bin", 200000,
                               tally(), options, m_retry_delays, &failed);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->source, 1u);
    EXPECT_EQ(test::read_text(m_dir / "moved.bin"), std::string(200000, 't'));
    const std::string& elsewhere = test::http_scenarios().unnamed_host; // another server
    EXPECT_EQ(failed.ordered(std::vector<std::string>{crawling, elsewhere}),
              (std::vector<std::string>{elsewhere, crawling}));

    auto alone = download_file(net::system_http_client(), crawling, m_dir / "alone.bin", 200000,
                               tally(), options, m_retry_delays);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(test::read_text(m_dir / "alone.bin"), std::string(200000, 't'));
}

// A server that accepts connections and never answers, with a mirror behind it: the download
// moves on after seconds, not after the 30 s a connection may take when nothing stands behind.
TEST_F(DownloadFile, ADeadServerPassesTheDownloadToTheNextOneInSeconds) {
    // The options used for real downloads are taken as they are, apart from the certificate
    // authority, because the time they allow for a connection is what this test measures.
    net::ClientOptions options = net::download_client_options();
    options.ca_bundle_pem = test::http_scenarios().ca_pem;
    std::vector<std::string> sources{test::http_scenarios().silent, test::http_scenarios().big};
    auto start = std::chrono::steady_clock::now();
    auto outcome = download_file(net::system_http_client(), sources, m_dir / "big.bin", 3 << 20,
                                 tally(), options, m_retry_delays);
    ASSERT_TRUE(outcome) << outcome.error().message();
    // The outcome gives the index of the source that delivered the file: 1 is the second one, the
    // mirror.
    EXPECT_EQ(outcome->source, 1u);
    EXPECT_EQ(test::read_text(m_dir / "big.bin"), std::string(3 << 20, 'b'));
    // 20 s is well below the 30 s of a full connection timeout, and still leaves room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A server that could not be reached or answered with a server error is asked last by the
// downloads after it, so that a dead server costs a run one wait, not one per file; a file one
// server lacks (404) says nothing of the server.
TEST_F(DownloadFile, AServerThatFailedADownloadIsAskedLastByTheNextOnes) {
    m_body = "the content";
    std::atomic<int> asked_dead{0};
    m_client.on("https://dead.test/a", [&](const net::Request&) {
        ++asked_dead;
        return test::FakeReply::failure(net::HttpError::Kind::Timeout, "no answer");
    });
    m_client.on("https://busy.test:8443/a",
                [](const net::Request&) { return test::FakeReply(503, "overloaded"); });
    m_client.on("https://gone.test/a",
                [](const net::Request&) { return test::FakeReply(404, "not here"); });
    const std::vector<std::string> sources{"https://dead.test/a", "https://busy.test:8443/a",
                                           "https://gone.test/a", url("/file")};
    FailedServers failed;
    EXPECT_EQ(failed.ordered(sources), sources);
    for (const char* name : {"first.bin", "second.bin"}) {
        auto outcome = download_file(m_client, failed.ordered(sources), m_dir / name, m_body.size(),
                                     tally(), {}, m_retry_delays, &failed);
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(test::read_text(m_dir / name), m_body);
    }
    EXPECT_EQ(asked_dead, 1) << "the second download went to the others first";
    // A server is its scheme, host and port, in any letter case; each group keeps its order.
    EXPECT_EQ(failed.ordered(std::vector<std::string>{
                  "https://DEAD.test/elsewhere", "https://busy.test/a", "https://gone.test/b",
                  "https://busy.test:8443/c", "http://dead.test/d"}),
              (std::vector<std::string>{"https://busy.test/a", "https://gone.test/b",
                                        "http://dead.test/d", "https://DEAD.test/elsewhere",
                                        "https://busy.test:8443/c"}));
}

TEST_F(DownloadFile, StopsAsSoonAsTheBodyPassesTheAnnouncedSize) {
    m_body = std::string(4 << 20, 'z');
    struct Case {
        const char* path;
        std::uint64_t announced;
    };
    // bytes_sent() counts over the client's whole life, so each case is measured by its difference
    // from the one before.
    std::uint64_t sent_before = 0;
    // The 4 MiB body is announced once as 1 MiB and once as a single byte too few, so both a large
    // and the smallest excess are caught. The endless body shows that the transfer is broken off
    // early.
    for (Case c :
         {Case{"/file", 1 << 20}, Case{"/file", (4 << 20) - 1}, Case{"/endless", 1 << 20}}) {
        SCOPED_TRACE(testing::Message() << c.path << " announced " << c.announced);
        std::filesystem::remove(m_dir / "file.bin"); // each from the start
        auto result = download(c.path, m_dir / "file.bin", c.announced);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("The server sent more than the announced {} bytes for {}",
                              c.announced, url(c.path)));
        // The bytes past the announced size are not written, so the file on disk stays within it
        // even though the download failed.
        EXPECT_LE(std::filesystem::file_size(m_dir / "file.bin"), c.announced);
        // Cut off at the first piece past the size, not read to the end.
        EXPECT_LE(m_client.bytes_sent() - sent_before, c.announced + (64 << 10));
        // For the first case at most 1 MiB and 64 KiB may have been sent, 1114112 of the 4194304
        // bytes.
        sent_before = m_client.bytes_sent();
    }
    // A body of exactly the announced size is accepted; the failure begins with the first byte
    // beyond it.
    EXPECT_TRUE(download("/file", m_dir / "file.bin", 4 << 20));
}

// A download that came compressed and broke on the way is continued from the decoded bytes on
// the disk with a range of the file as it is: what lands there is the file the manifest
// describes.
TEST_F(DownloadFile, ACompressedDownloadBrokenOnTheWayIsContinuedAsTheFileItself) {
    net::ClientOptions options;
    options.ca_bundle_pem = test::http_scenarios().ca_pem;
    options.total_timeout = std::chrono::seconds(10);
    const std::string payload = test::compressible_payload();
    test::LogCapture capture;
    auto outcome =
        download_file(net::system_http_client(), test::http_scenarios().compressed_cut,
                      m_dir / "file.bin", payload.size(), tally(), options, m_retry_delays);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(outcome->resumed);
    EXPECT_TRUE(test::read_text(m_dir / "file.bin") == payload) << "the file is not the payload";
    auto messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with("Download of " + test::http_scenarios().compressed_cut + " broke (");
    }));
}

// A small compressed body that decodes to far more than the manifest's size is cut off at that
// size, as an uncompressed one is.
TEST_F(DownloadFile, ACompressedBodyIsStoppedAtTheAnnouncedSize) {
    net::ClientOptions options;
    options.ca_bundle_pem = test::http_scenarios().ca_pem;
    options.total_timeout = std::chrono::seconds(10);
    constexpr std::uint64_t announced = 1 << 20;
    const std::string& url = test::http_scenarios().bomb;
    auto outcome = download_file(net::system_http_client(), url, m_dir / "bomb.bin", announced,
                                 tally(), options, m_retry_delays);
    ASSERT_FALSE(outcome) << "a 64 MiB body was taken for a 1 MiB file";
    EXPECT_EQ(
        outcome.error().message(),
        fmt::format("The server sent more than the announced {} bytes for {}", announced, url));
    EXPECT_LE(std::filesystem::file_size(m_dir / "bomb.bin"), announced);
}

// Writing to a path that is a symbolic link normally changes the file the link points to. The
// downloader must replace the link itself, so that a file elsewhere keeps its contents.
TEST_F(DownloadFile, NeverWritesThroughALinkPlantedAtTheDestination) {
    m_body = "downloaded";
    test::write_text(m_dir / "elsewhere.txt", "precious");
    std::error_code code;
    // With an error code the call does not throw, so a system that refuses to make links skips the
    // test and does not fail it.
    std::filesystem::create_symlink(m_dir / "elsewhere.txt", m_dir / "file.bin.download", code);
    if (code)
        GTEST_SKIP() << "this system makes no symbolic links here: " << code.message();
    ASSERT_TRUE(download("/file", m_dir / "file.bin.download"));
    EXPECT_EQ(test::read_text(m_dir / "elsewhere.txt"), "precious");
    // The destination must now be a regular file. Reading the right text from it would not prove
    // that alone, since a read follows links too.
    EXPECT_FALSE(std::filesystem::is_symlink(m_dir / "file.bin.download"));
    EXPECT_EQ(test::read_text(m_dir / "file.bin.download"), "downloaded");
}

} // namespace
} // namespace qv::update
