#include "update/run_report.hpp"

#include "base/log.hpp"
#include "config/app_log.hpp"
#include "net/client_settings.hpp"
#include "protocol/auth.hpp"

namespace qv::update {

std::string report_url(std::string auth_base_url) {
    while (auth_base_url.ends_with('/'))
        auth_base_url.pop_back();
    return auth_base_url + "/report";
}

void send_report(const net::HttpClient& client, const std::string& auth_base_url,
                 const protocol::Report& report, const std::string& signing_key) {
    auto body = protocol::encode_report(report);
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::string timestamp =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    auto signature =
        body ? protocol::request_signature(timestamp, *body, signing_key) : Result<std::string>();
    if (!body || !signature) {
        QV_LOG_DEBUG(config::k_app_target, "No run report: {}",
                     body ? signature.error() : body.error());
        return;
    }
    net::Request request{.method = "POST",
                         .url = report_url(auth_base_url),
                         .headers = {{"Content-Type", "application/json"},
                                     {"X-Timestamp", timestamp},
                                     {"X-Signature", *signature}},
                         .body = std::move(*body)};
    net::ClientOptions options = net::auth_client_options();
    options.connect_timeout = k_report_timeout;
    options.total_timeout = k_report_timeout;
    options.first_byte_timeout = k_report_timeout;
    options.stall_timeout = k_report_timeout;
    auto response = net::send(client, request, options, 1024);
    if (!response)
        QV_LOG_DEBUG(config::k_app_target, "The run report was not sent: {}",
                     response.error().error);
    else if (!net::is_success(response->status))
        QV_LOG_DEBUG(config::k_app_target, "The run report was refused: {}",
                     net::status_text(response->status));
}

void ReportSender::wait() {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        m_thread.join();
}

void ReportSender::send(const net::HttpClient& client, std::string auth_base_url,
                        protocol::Report report, std::string signing_key) {
    std::lock_guard lock(m_mutex);
    if (m_thread.joinable())
        m_thread.join(); // the report of an earlier run, long done or near its time-out
    m_thread =
        std::thread([&client, url = std::move(auth_base_url), report = std::move(report),
                     key = std::move(signing_key)] { send_report(client, url, report, key); });
}

} // namespace qv::update
