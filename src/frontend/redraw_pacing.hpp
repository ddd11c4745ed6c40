#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace qv::frontend {

// Changes the update sequence publishes are drawn at most this often (a download reports every
// chunk); inputs are drawn at once.
inline constexpr auto k_min_update_interval = std::chrono::milliseconds(100);

// When a window draws the update sequence's changes, for both windows: a change is drawn at
// once when the last drawing is at least k_min_update_interval old, else as soon as it is, and
// none is ever left undrawn (the last one, Ready or a failure, starts the game or says why). Pure
// but for its lock: the caller gives the time. changed() is called on the sequence's thread, the
// rest on the window's.
class RedrawPacing {
public:
    using Clock = std::chrono::steady_clock;

    // A change was published. Whether the window must be woken for it now: only when it sleeps
    // without a deadline and no wake-up is on its way; otherwise it will look before it sleeps,
    // or wakes at its deadline.
    bool changed();

    // The window is about to sleep: nullopt to sleep until an input or a wake-up (nothing to
    // draw), else how long it may sleep before it draws the waiting change (zero: draw now).
    // The wake-up it was woken by, if any, is taken.
    std::optional<Clock::duration> sleep_limit(Clock::time_point now);

    // The window draws what has been published up to `now`.
    void drawing(Clock::time_point now);

private:
    std::mutex m_mutex;
    bool m_pending = false;
    // Until the window first looks, it may be asleep: the first change wakes it.
    bool m_sleeping_without_deadline = true;
    bool m_wake_posted = false;
    std::optional<Clock::time_point> m_last_drawn;
};

} // namespace qv::frontend
