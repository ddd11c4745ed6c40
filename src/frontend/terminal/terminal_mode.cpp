/*
 * Runs one update in a console: the calling thread works through the update sequence while a
 * second thread samples the shared progress, prints new statuses and copies them to the optional
 * log. SequenceEnd links the two: it is signalled after the sequence returns, and the printer is
 * joined before the final phase is read, so the last status stands above the launch message or the
 * error. The printer leaves its loop on a final phase, not on the signal, so the sequence has to
 * end in one or the join would not return.
 */
#include "frontend/terminal/terminal_mode.hpp"

#include "base/text.hpp"
#include "frontend/update_sequence.hpp"
#include "launch/launcher.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/self_update.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace qv::frontend {

namespace {

using namespace std::chrono_literals;

// patcher.log: a copy of every printed status line, shared by the printer and the report.
class LogFile {
public:
    explicit LogFile(platform::File file) : m_file(std::move(file)) {}

    void append_line(std::string_view line) {
        std::lock_guard lock(m_mutex);
        // One buffer holds the text and its line break, so both go out in a single write.
        std::string text = std::string(line) + "\n";
        (void)m_file.write_all(std::as_bytes(std::span(text.data(), text.size())));
    }

private:
    std::mutex m_mutex;
    platform::File m_file;
};

std::filesystem::path log_file_path() {
    auto executable = platform::current_executable_path();
    // Falls back to the current directory when the path is unknown or has no parent folder.
    std::filesystem::path folder = executable && executable->has_parent_path()
                                       ? executable->parent_path()
                                       : std::filesystem::path(".");
    return folder / "patcher.log";
}

std::shared_ptr<LogFile> open_log_file() {
    std::filesystem::path path = log_file_path();
    auto file = platform::File::create(path);
    if (!file) {
        std::fprintf(stderr, "Warning: could not create patcher.log: %s\n",
                     file.error().message().c_str());
        // A null log is a valid result: the run goes on without one, and both places that append
        // test the pointer first.
        return nullptr;
    }
    std::printf("Logging to: %s\n", path_text(path).c_str());
    std::fflush(stdout);
    return std::make_shared<LogFile>(std::move(*file));
}

// Set when the update sequence has ended, so the printer takes its last sample at once instead
// of at its next tick, and the game starts without waiting for it.
class SequenceEnd {
public:
    void signal() {
        {
            // The flag changes under the mutex, or a waiter that has just tested it and is about
            // to sleep could miss the notification.
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_condition.notify_all();
    }

    // Waits for `interval` or until the end is signalled.
    void wait(std::chrono::milliseconds interval) {
        std::unique_lock lock(m_mutex);
        // The predicate absorbs spurious wake-ups and makes a wait that begins after the signal
        // return at once.
        m_condition.wait_for(lock, interval, [this] { return m_ended; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_ended = false;
};

// Samples the status five times a second and prints each new text once, until the sequence
// reaches its final phase.
void print_statuses(const UpdateSession& session, const std::shared_ptr<LogFile>& log_file,
                    SequenceEnd& end) {
    std::string remembered;
    while (true) {
        end.wait(200ms);
        // Statuses carry server texts (an auth service's reason): shown, never obeyed.
        update::ProgressSnapshot snapshot = session.progress->snapshot();
        std::string status = escape_control_characters(snapshot.status, true);
        if (status != remembered) {
            std::printf("%s\n", status.c_str());
            std::fflush(stdout);
            if (log_file)
                log_file->append_line(status);
            remembered = status;
        }
        // Tested on the same snapshot that was just printed, so the final status is out before the
        // thread ends.
        if (snapshot.phase.is_final())
            return;
    }
}

[[noreturn]] void wait_for_enter_and_exit() {
    std::string line;
    std::getline(std::cin, line); // whatever arrives, also the end of input
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(1);
}

} // namespace

void run_terminal_mode(bool log_to_file) {
    platform::create_console();
    std::printf("Quorvane Patcher - Terminal Mode\n==================================\n\n");
    std::fflush(stdout);
    std::shared_ptr<LogFile> log_file = log_to_file ? open_log_file() : nullptr;
    update::cleanup_old_patcher();

    UpdateSession session = make_session();
    session.progress->set_phase_and_status({TaskPhase::Kind::Checking, {}},
                                           "Checking for updates...");

    // The printer captures this, the session and the log by reference, so they are declared before
    // it and it is joined while they still exist.
    SequenceEnd end;
    std::optional<std::thread> printer;
    try {
        printer.emplace([&] { print_statuses(session, log_file, end); });
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Cannot start the status printer thread: %s\n", error.what());
        std::fflush(stderr);
        // Runs no destructors and need not flush the streams, hence the explicit flush before it.
        std::_Exit(101);
    }
    run_update_sequence(session, FrontEnd::Terminal);
    end.signal();
    printer->join();

    TaskPhase phase = session.progress->snapshot().phase;
    if (phase.kind == TaskPhase::Kind::Ready) {
        std::printf("\nLaunching game...\n");
        std::fflush(stdout);
        auto launched = launch::launch_game(session.config);
        if (launched)
            return;
        std::fprintf(stderr, "Failed to launch game: %s\n",
                     escape_control_characters(launched.error().message(), true).c_str());
        wait_for_enter_and_exit();
    }
    if (phase.kind == TaskPhase::Kind::Failed) {
        std::string failure = escape_control_characters(phase.failure, true);
        std::fprintf(stderr, "\nError: %s\n\n", failure.c_str());
        // The printer has been joined by now, so this line follows the statuses it copied.
        if (log_file)
            log_file->append_line("ERROR: " + failure);
        std::fprintf(stderr, "Press Enter to exit...\n");
        std::fflush(stderr);
        wait_for_enter_and_exit();
    }
}

} // namespace qv::frontend
