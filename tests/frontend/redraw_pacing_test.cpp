#include "frontend/redraw_pacing.hpp"

#include <gtest/gtest.h>

namespace qv::frontend {
namespace {

using namespace std::chrono_literals;
using Clock = RedrawPacing::Clock;

// A window loop at a fake clock: it draws, then sleeps as the pacing says, and counts wake-ups.
class PacedWindow {
public:
    explicit PacedWindow(RedrawPacing& pacing) : m_pacing(pacing) {}

    // Draws, then looks before sleeping; returns the sleep's limit.
    std::optional<Clock::duration> draw_and_sleep(Clock::time_point now) {
        m_pacing.drawing(now);
        ++drawn;
        return m_pacing.sleep_limit(now);
    }

    int drawn = 0;

private:
    RedrawPacing& m_pacing;
};

const Clock::time_point t0 = Clock::time_point() + 1h;

TEST(RedrawPacing, AChangeAfterAQuietSpellWakesTheWindowAtOnce) {
    RedrawPacing pacing;
    PacedWindow window(pacing);
    EXPECT_EQ(window.draw_and_sleep(t0), std::nullopt); // nothing waits: sleep until woken
    EXPECT_TRUE(pacing.changed());
    EXPECT_FALSE(pacing.changed()) << "one wake-up is on its way already";
    EXPECT_EQ(pacing.sleep_limit(t0 + 502ms), Clock::duration::zero());
}

// A window that drew before it ever asked how long to sleep (the Win32 window's first drawing)
// must still be woken by the first change.
TEST(RedrawPacing, AFreshWindowIsWokenForTheFirstChange) {
    RedrawPacing pacing;
    EXPECT_TRUE(pacing.changed());
    EXPECT_EQ(pacing.sleep_limit(t0), Clock::duration::zero());
}

TEST(RedrawPacing, AStreamOfChangesIsDrawnAtMostEveryInterval) {
    RedrawPacing pacing;
    PacedWindow window(pacing);
    EXPECT_EQ(window.draw_and_sleep(t0), std::nullopt);
    EXPECT_TRUE(pacing.changed()); // the first change wakes the window...
    EXPECT_EQ(pacing.sleep_limit(t0 + 10ms), 90ms) << "...which draws it 100 ms after the last";
    EXPECT_FALSE(pacing.changed()) << "it wakes at its deadline: no wake-up for the next ones";
    EXPECT_FALSE(pacing.changed());
    EXPECT_EQ(pacing.sleep_limit(t0 + 100ms), Clock::duration::zero());
    EXPECT_EQ(window.draw_and_sleep(t0 + 100ms), std::nullopt);
}

// The fault this mends: the last change (Ready, a failure) published within the interval of the
// one before, just after the loop found nothing waiting, stayed undrawn until the mouse moved.
TEST(RedrawPacing, TheLastChangeIsNeverLeftUndrawn) {
    for (auto gap : {1ms, 50ms, 99ms, 100ms, 250ms}) {
        RedrawPacing pacing;
        PacedWindow window(pacing);
        EXPECT_EQ(window.draw_and_sleep(t0), std::nullopt);
        bool woken = pacing.changed(); // "Ready", on the sequence's thread
        EXPECT_TRUE(woken) << gap.count() << " ms";
        auto limit = pacing.sleep_limit(t0 + gap);
        ASSERT_TRUE(limit) << gap.count() << " ms: the change must be drawn";
        EXPECT_LE(*limit, k_min_update_interval);
        EXPECT_EQ(t0 + gap + *limit, std::max(t0 + gap, t0 + k_min_update_interval));
    }
    // A change published between drawing and looking is seen by the look.
    RedrawPacing pacing;
    pacing.drawing(t0);
    EXPECT_FALSE(pacing.changed());
    EXPECT_EQ(pacing.sleep_limit(t0 + 2ms), 98ms);
}

TEST(RedrawPacing, DrawingForAnInputTakesTheWaitingChange) {
    RedrawPacing pacing;
    PacedWindow window(pacing);
    window.draw_and_sleep(t0);
    EXPECT_TRUE(pacing.changed());
    EXPECT_EQ(window.draw_and_sleep(t0 + 11ms), std::nullopt); // the pointer moved: drawn
    EXPECT_TRUE(pacing.changed()) << "asleep without a deadline again";
    EXPECT_EQ(pacing.sleep_limit(t0 + 12ms), 99ms);
    EXPECT_EQ(window.drawn, 2);
}

} // namespace
} // namespace qv::frontend
