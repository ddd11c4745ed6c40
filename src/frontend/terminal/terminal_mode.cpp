#include "frontend/terminal/terminal_mode.hpp"

#include "base/text.hpp"
#include "frontend/log_file.hpp"
#include "frontend/update_sequence.hpp"
#include "frontend/view.hpp"
#include "launch/launcher.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "protocol/state.hpp"
#include "update/news.hpp"
#include "update/self_update.hpp"

#include <algorithm>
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

// Each printed status line goes to the log as a record, whatever the log's filter.
void log_status(const std::shared_ptr<LogFile>& log_file, log::Level level, std::string_view line) {
    if (log_file)
        log_file->append(
            log::format_record(std::chrono::system_clock::now(), level, k_app_target, line, false));
}

std::shared_ptr<LogFile> open_log_file() {
    auto file = open_run_log();
    if (!file) {
        std::fprintf(stderr, "Warning: could not create patcher.log: %s\n",
                     describe_chain(file.error()).c_str());
        return nullptr;
    }
    std::printf("Logging to: %s\n", path_text((*file)->path()).c_str());
    std::fflush(stdout);
    return *file;
}

// The status lines, each printed once, and below the last one the line that says how far the
// work is (the window's line below the bar, with the speed): on a terminal rewritten in place,
// elsewhere printed as a line of its own when it changed, at most once a second.
class StatusPrinter {
public:
    explicit StatusPrinter(bool in_place) : m_in_place(in_place) {}

    void status(const std::string& line) {
        clear_detail();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    void detail(const std::string& text, std::chrono::steady_clock::time_point now) {
        if (text == m_detail)
            return;
        if (!m_in_place) {
            if (text.empty() || now - m_printed < std::chrono::seconds(1))
                return;
            std::printf("%s\n", text.c_str());
            m_printed = now;
        } else {
            std::size_t shown = m_detail.size();
            std::printf("\r%s%s", text.c_str(),
                        std::string(shown > text.size() ? shown - text.size() : 0, ' ').c_str());
        }
        std::fflush(stdout);
        m_detail = text;
    }

    // Leaves the line empty for whatever is printed next.
    void clear_detail() {
        if (m_in_place && !m_detail.empty())
            std::printf("\r%s\r", std::string(m_detail.size(), ' ').c_str());
        m_detail.clear();
    }

private:
    bool m_in_place;
    std::string m_detail;
    std::chrono::steady_clock::time_point m_printed{};
};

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

// The manifest's news, below a heading, each line indented; the decoder has refused control
// characters already, and the escape is there all the same since it comes from a server.
void print_news(StatusPrinter& printer, const std::string& news) {
    std::string text = escape_control_characters(news, true);
    std::string block = "\nNews:\n";
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        block += "  " + text.substr(start, end - start) + "\n";
        start = end + 1;
    }
    printer.status(block);
}

// Samples the status five times a second and prints each new text once, until the sequence
// reaches its final phase. A failure's status is the one error report: printed with its cause
// below it. The news of a release the console has not shown in this game folder is printed once
// the manifest is fetched; `shown_news` says which release's it was.
void print_statuses(const UpdateSession& session, const std::shared_ptr<LogFile>& log_file,
                    SequenceEnd& end, std::string& shown_news) {
    StatusPrinter printer(platform::stdout_is_terminal());
    std::string remembered;
    bool news_seen = false;
    while (true) {
        end.wait(200ms);
        // Statuses carry server texts (an auth service's reason): shown, never obeyed.
        update::ProgressSnapshot snapshot = session.progress->snapshot();
        if (!news_seen && !snapshot.news.empty()) {
            news_seen = true;
            if (!update::news_shown(session.config.game_dir, snapshot.news_release)) {
                print_news(printer, snapshot.news);
                shown_news = snapshot.news_release;
            }
        }
        std::string status = escape_control_characters(snapshot.status, true);
        if (status != remembered) {
            printer.status(status);
            log_status(log_file, log::Level::Info, status);
            remembered = status;
        }
        ViewInput shown;
        shown.phase = snapshot.phase;
        shown.progress = snapshot.progress;
        shown.transfer = snapshot.transfer;
        shown.work = snapshot.work;
        std::string detail = escape_control_characters(
            second_line(shown, snapshot.work ? std::string_view() : snapshot.speed), true);
        if (snapshot.phase.is_final()) {
            printer.clear_detail();
            if (snapshot.phase.kind == TaskPhase::Kind::Failed && !detail.empty())
                printer.status(detail);
            return;
        }
        printer.detail(detail, std::chrono::steady_clock::now());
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

    SequenceEnd end;
    std::string shown_news;
    std::optional<std::thread> printer;
    try {
        printer.emplace([&] { print_statuses(session, log_file, end, shown_news); });
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Cannot start the status printer thread: %s\n", error.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
    run_update_sequence(session, FrontEnd::Terminal);
    end.signal();
    printer->join();

    TaskPhase phase = session.progress->snapshot().phase;
    // Remembered only in a game folder (one the patcher keeps its state in), never beside a
    // patcher started from elsewhere.
    std::error_code code;
    if (!shown_news.empty() &&
        std::filesystem::exists(protocol::state_file_path(session.config.game_dir), code)) {
        if (auto saved = update::remember_news_shown(session.config.game_dir, shown_news); !saved)
            QV_LOG_WARN(k_app_target, "Which news was shown is not remembered: {}", saved.error());
    }
    if (phase.kind == TaskPhase::Kind::Ready) {
        std::printf("\nLaunching game...\n");
        std::fflush(stdout);
        auto launched = launch::launch_game(session.config);
        if (launched)
            return;
        QV_LOG_WARN(k_app_target, "Failed to launch game: {}", describe_chain(launched.error()));
        std::fprintf(stderr, "Failed to launch game: %s\n",
                     escape_control_characters(launched.error().message(), true).c_str());
        std::fprintf(
            stderr, "%s\n",
            escape_control_characters(launch_failure_cause(launched.error(), session.config), true)
                .c_str());
        wait_for_enter_and_exit();
    }
    if (phase.kind == TaskPhase::Kind::Failed) {
        // The status printed above is the error's one report.
        log_status(log_file, log::Level::Error,
                   "ERROR: " + escape_control_characters(phase.failure, true));
        std::fprintf(stderr, "\nPress Enter to exit...\n");
        std::fflush(stderr);
        wait_for_enter_and_exit();
    }
}

} // namespace qv::frontend
