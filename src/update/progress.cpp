/*
 * Each change to the shared record is made under one mutex and ends in changed(), which raises the
 * version and calls the observer before the lock is released. Readers get a whole copy, so they
 * hold the lock only while copying. The try_ methods give up when the lock is taken, leaving
 * record and version as they were.
 */
#include "update/progress.hpp"

#include <utility>

namespace qv::update {

ProgressSnapshot UpdateProgress::snapshot() const {
    std::lock_guard lock(m_lock);
    return m_snapshot;
}

void UpdateProgress::set_phase(TaskPhase phase) {
    std::lock_guard lock(m_lock);
    m_snapshot.phase = std::move(phase);
    changed();
}

void UpdateProgress::set_status(std::string status) {
    std::lock_guard lock(m_lock);
    m_snapshot.status = std::move(status);
    changed();
}

void UpdateProgress::set_phase_and_status(TaskPhase phase, std::string status) {
    std::lock_guard lock(m_lock);
    m_snapshot.phase = std::move(phase);
    m_snapshot.status = std::move(status);
    changed();
}

void UpdateProgress::set_news(std::string news, std::string release) {
    std::lock_guard lock(m_lock);
    m_snapshot.news = std::move(news);
    m_snapshot.news_release = std::move(release);
    changed();
}

void UpdateProgress::set_current_file(std::string file) {
    std::lock_guard lock(m_lock);
    m_snapshot.current_file = std::move(file);
    changed();
}

void UpdateProgress::set_progress(float fraction) {
    std::lock_guard lock(m_lock);
    m_snapshot.progress = fraction;
    changed();
}

bool UpdateProgress::try_set_transfer(float fraction, std::optional<std::string> speed,
                                      TransferFigures figures) {
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    assign_transfer(fraction, std::move(speed), figures);
    return true;
}

void UpdateProgress::set_transfer(float fraction, std::optional<std::string> speed,
                                  TransferFigures figures) {
    std::lock_guard lock(m_lock);
    assign_transfer(fraction, std::move(speed), figures);
}

bool UpdateProgress::try_set_work(WorkFigures work) {
    std::unique_lock lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    m_snapshot.work = std::move(work);
    changed();
    return true;
}

void UpdateProgress::end_work() {
    std::lock_guard lock(m_lock);
    // Ending work that is not shown leaves the version alone, so front ends are not made to redraw
    // for nothing.
    if (!m_snapshot.work)
        return;
    m_snapshot.work.reset();
    changed();
}

void UpdateProgress::assign_transfer(float fraction, std::optional<std::string> speed,
                                     TransferFigures figures) {
    m_snapshot.progress = fraction;
    m_snapshot.work.reset();
    m_snapshot.transfer = figures;
    // Without a new speed the last one stays on show; an empty string, by contrast, clears it.
    if (speed)
        m_snapshot.speed = std::move(*speed);
    changed();
}

void UpdateProgress::observe(Observer observer) {
    std::lock_guard lock(m_lock);
    // The observer is not called here with the present state; one that needs it must take a
    // snapshot() separately.
    m_observer = std::move(observer);
}

void UpdateProgress::changed() {
    // Raised first, so the observer sees the new number. The mutex is not recursive: an observer
    // that calls snapshot() or a setter from here would lock it twice on the same thread.
    ++m_snapshot.version;
    if (m_observer)
        m_observer(m_snapshot);
}

} // namespace qv::update
