/*
 * Checks how a download picks among several servers: which addresses it may use, which one follows
 * a failure, how long it waits before starting over, and which servers are ranked last afterwards.
 * The round tests feed failures to fail_over one at a time and read back the step, the index and
 * the next wait or address. Where waits matter, a fake clock stands in for real sleeping, so
 * delays of minutes pass at once. A failure table shared with the rounds carries what they learned
 * into the ordering of later addresses.
 */
#include "update/sources.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qv::update {
namespace {

using std::chrono::milliseconds;

TEST(DownloadSources, TheUrlFirstThenTheLongestPrefixsMirrors) {
    std::vector<protocol::MirrorRule> mirrors = {
        {"http://plain.test/", {"https://secure.test/", "http://plain2.test/"}},
        {"https://files.test/", {"https://all.test/"}},
        {"https://files.test/patches/", {"https://mirror.test/p/"}}};
    EXPECT_EQ(download_sources(mirrors, "https://files.test/patches/a.json"),
              (std::vector<std::string>{"https://files.test/patches/a.json",
                                        "https://mirror.test/p/a.json"}));
    EXPECT_EQ(download_sources(mirrors, "https://files.test/b.bin"),
              (std::vector<std::string>{"https://files.test/b.bin", "https://all.test/b.bin"}));
    // Mirrors of one rule keep the order in which the rule lists them.
    EXPECT_EQ(download_sources(mirrors, "http://plain.test/c"),
              (std::vector<std::string>{"http://plain.test/c", "https://secure.test/c",
                                        "http://plain2.test/c"}));
    // With no matching prefix the address itself is still returned, so the list is not empty.
    EXPECT_EQ(download_sources(mirrors, "https://elsewhere.test/c"),
              std::vector<std::string>{"https://elsewhere.test/c"});
}

// A clock that only moves when it is slept on, and remembers each sleep; `on_sleep` runs after
// each one (a test sets cancel there).
struct FakeClock {
    std::chrono::steady_clock::time_point time{};
    std::vector<std::chrono::steady_clock::duration> sleeps;
    std::function<void()> on_sleep = [] {};

    // Both functions hold a pointer to this object, so the FakeClock must outlive whatever uses
    // the returned clock and must not be moved meanwhile.
    WaitClock clock() {
        return {.now = [this] { return time; },
                .sleep =
                    [this](std::chrono::steady_clock::duration duration) {
                        sleeps.push_back(duration);
                        // Time moves before the hook runs, so a hook that reads the clock sees the
                        // sleep as finished.
                        time += duration;
                        on_sleep();
                    }};
    }
    // A long wait is cut into many short sleeps, so tests compare the sum: a 1000 ms delay arrives
    // here as twenty sleeps of 50 ms.
    std::chrono::steady_clock::duration slept() const {
        std::chrono::steady_clock::duration total{};
        for (auto sleep : sleeps)
            total += sleep;
        return total;
    }
};

// No bytes arrived and the fault is the server's: this is the plain case that gets a server noted
// as failed.
constexpr FailedAttempt k_broken{.server_side = true};
constexpr FailedAttempt k_refused{}; // a failure of the caller's, or an answer like 404
// Slowness counts against the server even with advanced set, unlike the next constant, where
// advanced keeps the server from being noted.
constexpr FailedAttempt k_crawling{.advanced = true, .too_slow = true};
constexpr FailedAttempt k_broke_later{.advanced = true, .server_side = true};

TEST(SourceRounds, WhichServerFollowsWhichFailureAndHowLongItWaits) {
    using Step = SourceRounds::Step;
    struct Case {
        const char* name;
        std::vector<FailedAttempt> failures;
        std::vector<Step> steps;          // what follows each failure
        std::vector<std::size_t> servers; // the server asked after each
        std::vector<milliseconds> waits;  // the waits between rounds, in order
        std::vector<std::string> order;   // of a.test, b.test and c.test (never asked) after it
    };
    // Two delays allow three rounds. With two servers the first case therefore takes 2 * 3 = 6
    // failures to reach Exhausted, and the index then stays on the last server, 1.
    const std::vector<milliseconds> delays = {milliseconds(1000), milliseconds(2000)};
    const std::vector<Case> cases = {
        {"the next server at once, the first again after each delay, then none",
         {k_broken, k_broken, k_broken, k_broken, k_broken, k_broken},
         {Step::NextServer, Step::NextRound, Step::NextServer, Step::NextRound, Step::NextServer,
          Step::Exhausted},
         {1, 0, 1, 0, 1, 1},
         {milliseconds(1000), milliseconds(2000)},
         {"https://c.test/g", "https://a.test/g", "https://b.test/g"}},
        {"a failure that is not the server's moves on but notes nothing",
         {k_refused, k_refused},
         {Step::NextServer, Step::NextRound},
         {1, 0},
         {milliseconds(1000)},
         {"https://a.test/g", "https://b.test/g", "https://c.test/g"}},
        {"a server that crawls is noted although bytes arrived",
         {k_crawling},
         {Step::NextServer},
         {1},
         {},
         {"https://b.test/g", "https://c.test/g", "https://a.test/g"}},
        {"a server that broke after bringing bytes is not noted",
         {k_broke_later, k_broken},
         {Step::NextServer, Step::NextRound},
         {1, 0},
         {milliseconds(1000)},
         {"https://a.test/g", "https://c.test/g", "https://b.test/g"}},
    };
    // Downloads use the path /f while the order is asked for /g, so a changed order shows that
    // failures are noted by server and not by full address.
    const std::vector<std::string> sources = {"https://a.test/f", "https://b.test/f"};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FakeClock clock;
        // Built anew for each case; a table shared between cases would carry one case's failures
        // into the next one's expected order.
        FailedServers failed;
        net::ClientOptions options;
        SourceRounds rounds(sources, options, delays, &failed, clock.clock());
        EXPECT_EQ(rounds.index(), 0u);
        EXPECT_EQ(rounds.next_wait(), std::nullopt); // a server follows: no wait
        std::vector<Step> steps;
        std::vector<std::size_t> servers;
        for (const FailedAttempt& failure : test.failures) {
            steps.push_back(rounds.fail_over(failure));
            servers.push_back(rounds.index());
        }
        EXPECT_EQ(steps, test.steps);
        EXPECT_EQ(servers, test.servers);
        std::chrono::steady_clock::duration waited{};
        for (milliseconds wait : test.waits)
            waited += wait;
        EXPECT_EQ(clock.slept(), waited);
        // Retries count the waits between rounds, not the failures: six failures in the first case
        // make two retries.
        EXPECT_EQ(rounds.retries(), test.waits.size());
        // A server never asked stands between those not noted and those noted.
        EXPECT_EQ(failed.ordered(std::vector<std::string>{"https://a.test/g", "https://b.test/g",
                                                          "https://c.test/g"}),
                  test.order);
    }
}

// While another server follows, giving up early costs little, so a minimum rate and the shorter
// fallback stall limit apply. On the last server the caller's own 60 seconds return and the
// minimum rate is gone.
TEST(SourceRounds, TheLastServerHeldToItsOwnLimitsTheOthersToTheFallbackOnes) {
    net::ClientOptions options;
    options.stall_timeout = std::chrono::seconds(60);
    const std::vector<std::string> sources = {"https://a.test/f", "https://b.test/f"};
    SourceRounds rounds(sources, options, {});
    // Compares addresses, not text: next_url points into the caller's vector, so that vector has
    // to outlive the rounds and must not be resized meanwhile.
    EXPECT_EQ(rounds.next_url(), &sources[1]);
    EXPECT_TRUE(rounds.options().minimum_rate.has_value());
    EXPECT_EQ(rounds.options().stall_timeout, net::k_fallback_after);
    EXPECT_EQ(rounds.fail_over(k_broken), SourceRounds::Step::NextServer);
    EXPECT_EQ(rounds.next_url(), nullptr);
    EXPECT_FALSE(rounds.options().minimum_rate.has_value());
    EXPECT_EQ(rounds.options().stall_timeout, std::chrono::seconds(60));
    EXPECT_EQ(rounds.fail_over(k_broken), SourceRounds::Step::Exhausted); // no delays given
}

TEST(SourceRounds, CancelEndsTheWaitAtOnce) {
    FakeClock clock;
    std::atomic<bool> cancel{false};
    // Cancel is raised from inside the first sleep, which imitates a user stopping the download
    // while the wait is under way.
    clock.on_sleep = [&] { cancel = true; };
    net::ClientOptions options;
    options.cancel = &cancel;
    const std::vector<std::string> sources = {"https://a.test/f"};
    const std::vector<milliseconds> delays = {std::chrono::minutes(10)};
    SourceRounds rounds(sources, options, delays, nullptr, clock.clock());
    // With a single server the next failure already ends the round, so the first delay is
    // announced before anything has failed.
    EXPECT_EQ(rounds.next_wait(), std::chrono::minutes(10));
    EXPECT_EQ(rounds.fail_over(k_broken), SourceRounds::Step::Cancelled);
    // Cancel is looked at between sleeps of at most 50 ms.
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_EQ(clock.sleeps[0], milliseconds(50));

    cancel = true; // set before the wait: no sleep at all
    FakeClock second;
    EXPECT_FALSE(wait_unless_cancelled(milliseconds(1000), &cancel, second.clock()));
    EXPECT_TRUE(second.sleeps.empty());
}

TEST(WaitUnlessCancelled, SleepsTheWholeDelayInSteps) {
    FakeClock clock;
    // A null cancel pointer means the wait cannot be interrupted; true reports that the full delay
    // passed. The last step is cut to what remains: 120 = 50 + 50 + 20.
    EXPECT_TRUE(wait_unless_cancelled(milliseconds(120), nullptr, clock.clock()));
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::steady_clock::duration>{
                                milliseconds(50), milliseconds(50), milliseconds(20)}));
}

} // namespace
} // namespace qv::update
