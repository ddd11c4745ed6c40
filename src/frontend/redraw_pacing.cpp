/*
 * Decides when a window should wake and redraw, from flags shared by two threads under one lock.
 */
#include "frontend/redraw_pacing.hpp"

namespace qv::frontend {

bool RedrawPacing::changed() {
    std::lock_guard lock(m_mutex);
    m_pending = true;
    // One wake-up is enough: further changes stay silent until sleep_limit() clears the flag.
    if (!m_sleeping_without_deadline || m_wake_posted)
        return false;
    m_wake_posted = true;
    return true;
}

std::optional<RedrawPacing::Clock::duration> RedrawPacing::sleep_limit(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_wake_posted = false;
    m_sleeping_without_deadline = !m_pending;
    if (!m_pending)
        return std::nullopt;
    if (!m_last_drawn || now - *m_last_drawn >= k_min_update_interval)
        return Clock::duration::zero();
    // Drawn 60 ms ago with a 100 ms interval, this leaves 40 ms.
    return *m_last_drawn + k_min_update_interval - now;
}

void RedrawPacing::drawing(Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    m_pending = false;
    m_sleeping_without_deadline = false;
    m_last_drawn = now;
}

} // namespace qv::frontend
