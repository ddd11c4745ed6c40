#pragma once

#include "frontend/update_sequence.hpp"
#include "frontend/view.hpp"

#include <functional>
#include <optional>

namespace qv::frontend {

// The application both windows run, whatever draws them: starts the update sequence on the first
// frame, starts the game by itself the first time the sequence is Ready, and carries out the
// buttons' actions.
class WindowApp {
public:
    // `wake` is called from the update sequence's thread whenever what the window shows changes;
    // it must only make the window draw again soon (post a message or an empty event).
    explicit WindowApp(std::function<void()> wake);
    ~WindowApp();
    WindowApp(const WindowApp&) = delete;
    WindowApp& operator=(const WindowApp&) = delete;

    // What one frame does: draw `shown`; or, in the frame that started the game by itself, draw
    // nothing and close the window.
    struct Frame {
        std::optional<update::ProgressSnapshot> shown;
        std::optional<LaunchFailure> launch_failure; // the last game start's, until the next
        bool close = false;
    };

    // Starts the sequence on the first call.
    Frame frame();

    // The play action; returns whether the game started (the window then closes).
    bool play();
    void open_website();
    // After a failure: the update sequence once more, from the update check, with the settings
    // and the state file read again.
    void retry();
    // Ends the process at once with status 0, without waiting for the sequence.
    [[noreturn]] static void exit_now();

private:
    void start_sequence();

    std::function<void()> m_wake;
    UpdateSession m_session;
    std::optional<LaunchFailure> m_launch_failure;
    bool m_started = false;
    bool m_launched = false;
};

} // namespace qv::frontend
