#pragma once

#include "net/http.hpp"
#include "protocol/report.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace qv::update {

// The time a run report may take, connection included; it is never waited for before the game
// starts.
inline constexpr std::chrono::seconds k_report_timeout{2};

// "<auth base URL>/report".
std::string report_url(std::string auth_base_url);

// Signs and sends one report with the short time-out; the answer is not read beyond its status.
// Failures are logged at debug level only: a report is best effort.
void send_report(const net::HttpClient& client, const std::string& auth_base_url,
                 const protocol::Report& report, const std::string& signing_key);

// Run reports on their way, each on a thread of its own so that nothing waits for the network:
// `send` returns at once, and `wait` (at the program's end, after the game started) and the
// destructor wait for the last one, which its time-out bounds.
class ReportSender {
public:
    ReportSender() = default;
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;
    ~ReportSender() { wait(); }
    void wait();

    void send(const net::HttpClient& client, std::string auth_base_url, protocol::Report report,
              std::string signing_key);

private:
    std::mutex m_mutex; // `send` runs on a run's thread, `wait` on the main one
    std::thread m_thread;
};

} // namespace qv::update
