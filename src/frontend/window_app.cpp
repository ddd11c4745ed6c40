#include "frontend/window_app.hpp"

#include "base/text.hpp"
#include "config/settings.hpp"
#include "launch/launcher.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/self_update.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qv::frontend {

namespace {

void log_cleanup() {
    auto outcome = update::cleanup_old_patcher();
    if (!outcome)
        return;
    if (outcome->error)
        QV_LOG_WARN(k_app_target, "Failed to clean up old patcher executable: {}", *outcome->error);
    else
        QV_LOG_INFO(k_app_target, "Cleaned up old patcher executable: {}",
                    path_text(outcome->path));
}

} // namespace

WindowApp::WindowApp(std::function<void()> wake) : m_wake(std::move(wake)) {
    log_cleanup();
    m_session = make_session();
    m_session.progress->set_status("Initializing...");
    m_session.progress->observe([wake = m_wake](const update::ProgressSnapshot&) { wake(); });
}

WindowApp::~WindowApp() {
    m_session.progress->observe(nullptr); // the sequence may outlive this window
}

void WindowApp::start_sequence() {
    m_started = true;
    m_session.progress->set_phase_and_status({TaskPhase::Kind::Checking, {}},
                                             "Checking for updates...");
    try {
        // Detached: the window sees its outcome only through the published progress.
        std::thread([session = m_session] {
            run_update_sequence(session, FrontEnd::Window);
        }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Cannot start the background task: %s\n", error.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
}

WindowApp::Frame WindowApp::frame() {
    if (!m_started)
        start_sequence();
    update::ProgressSnapshot shown = m_session.progress->snapshot();
    if (shown.phase.kind == TaskPhase::Kind::Ready && !m_launched) {
        m_launched = true;
        if (play())
            return Frame{std::nullopt, std::nullopt, true};
        // The window stays, showing Ready with Play enabled: a window that sleeps until
        // something changes must draw it now.
    }
    return Frame{std::move(shown), m_launch_failure, false};
}

bool WindowApp::play() {
    auto launched = launch::launch_game(m_session.config);
    if (launched) {
        m_launch_failure.reset();
        return true;
    }
    QV_LOG_ERROR(k_app_target, "Failed to launch game: {}", describe_chain(launched.error()));
    m_launch_failure = LaunchFailure{launched.error().message(),
                                     launch_failure_cause(launched.error(), m_session.config)};
    return false;
}

void WindowApp::retry() {
    if (m_session.progress->snapshot().phase.kind != TaskPhase::Kind::Failed)
        return; // the sequence still runs, or has ended well
    QV_LOG_INFO(k_app_target, "Retrying the update");
    m_session.progress->observe(nullptr);
    m_session = make_session();
    m_session.progress->observe([wake = m_wake](const update::ProgressSnapshot&) { wake(); });
    m_launch_failure.reset();
    m_launched = false;
    start_sequence();
}

void WindowApp::open_website() {
    // Nothing is shown to the player; the log says why nothing opened.
    std::string url = config::website_url();
    if (auto opened = platform::open_url(url); !opened)
        QV_LOG_WARN(k_app_target, "Cannot open the website {}: {}", url, opened.error());
}

void WindowApp::exit_now() {
    platform::removals_at_exit().run(); // after the game has started, before the process ends
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace qv::frontend
