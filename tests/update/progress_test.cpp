/*
 * Checks how update progress reaches its readers: a change becomes a numbered snapshot, which goes
 * to the observer and can be fetched with snapshot(). The version tells a reader whether there is
 * something new to draw, so a call that changes nothing must leave it alone.
 */
#include "update/progress.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace qv::update {
namespace {

TEST(UpdateProgress, PublishesEveryChangeAsOneCountedSnapshot) {
    UpdateProgress progress;
    std::vector<ProgressSnapshot> seen;
    progress.observe([&](const ProgressSnapshot& snapshot) { seen.push_back(snapshot); });

    progress.set_phase_and_status({TaskPhase::Kind::Checking, {}}, "Checking for updates...");
    progress.set_current_file("data.grf");
    ASSERT_TRUE(progress.try_set_transfer(0.5f, "3.52 MB/s"));
    ASSERT_TRUE(
        progress.try_set_transfer(0.75f, std::nullopt, {750, 1000, 50.0})); // keeps the last speed
    progress.set_phase_and_status(TaskPhase::failed("boom"), "Download failed: boom");

    // Five calls give versions 1 to 5: observing publishes nothing by itself, and a call that sets
    // several values counts once.
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].version, i + 1);
    // The phase and its status arrive together: no reader sees one without the other.
    EXPECT_EQ(seen[0].phase.kind, TaskPhase::Kind::Checking);
    EXPECT_EQ(seen[0].status, "Checking for updates...");
    EXPECT_EQ(seen[3].progress, 0.75f);
    // The fourth call passed no speed, so the text from the third is still there beside the new
    // figures.
    EXPECT_EQ(seen[3].speed, "3.52 MB/s");
    EXPECT_EQ(seen[3].transfer, (TransferFigures{750, 1000, 50.0}));
    ProgressSnapshot last = progress.snapshot();
    EXPECT_EQ(last.phase, TaskPhase::failed("boom"));
    EXPECT_EQ(last.status, "Download failed: boom");
    // Set by the second call and kept through the failure.
    EXPECT_EQ(last.current_file, "data.grf");
    EXPECT_EQ(last.version, 5u);
}

TEST(UpdateProgress, DiskWorkIsShownUntilItEndsOrADownloadReports) {
    UpdateProgress progress;
    EXPECT_FALSE(progress.snapshot().work);
    EXPECT_TRUE(progress.try_set_work({"Updating data.grf", 45, 100}));
    EXPECT_EQ(progress.snapshot().work, (WorkFigures{"Updating data.grf", 45, 100}));
    progress.end_work();
    EXPECT_FALSE(progress.snapshot().work);
    std::uint64_t version = progress.snapshot().version;
    progress.end_work(); // nothing to end: no change to draw
    EXPECT_EQ(progress.snapshot().version, version);

    ASSERT_TRUE(progress.try_set_work({"Updating data.grf", 100, 100}));
    // A download report clears the disk work by itself, without end_work().
    progress.set_transfer(0.5f, "1.00 MB/s", {1, 2, 1.0});
    EXPECT_FALSE(progress.snapshot().work);
}

} // namespace
} // namespace qv::update
