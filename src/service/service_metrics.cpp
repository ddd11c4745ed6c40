/*
 * Turns each event into an increment in a fixed table of atomic counters, and reads those tables
 * out as Prometheus text when asked. Statuses and reasons outside the known lists land in the last
 * cell of their table, so the set of labels cannot grow with what clients send. No lock is taken:
 * render loads one counter after another while requests go on, so its figures need not all belong
 * to the same instant.
 */
#include "service/service_metrics.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::service {

namespace {

// Indexed by the numeric value of Route, so the order must follow its enumerators; a name out of
// place would label another route's counts.
constexpr std::array<std::string_view, 6> k_route_names = {"verify",  "file",   "healthz",
                                                           "metrics", "report", "other"};

// Relies on the list ending with its catch-all (0 for statuses, "other" for refusals): status 418
// is not listed and gives index 17, the cell of 0. An entry added after the catch-all would
// receive the unknown values instead.
template <class Array, class Value>
std::size_t index_or_last(const Array& values, Value value) {
    auto found = std::ranges::find(values, value);
    return found == values.end() ? values.size() - 1
                                 : static_cast<std::size_t>(found - values.begin());
}

} // namespace

void ServiceMetrics::count_request(Route route, int status, std::chrono::microseconds duration) {
    ++m_requests[static_cast<std::size_t>(route)][index_or_last(k_statuses, status)];
    double ms = static_cast<double>(duration.count()) / 1000.0;
    // The first bound not below the duration, as "le" includes its bound: 2.5 ms gives index 2, 3
    // ms index 3, and 1200 ms index 11, one past the bounds, which is the "+Inf" cell.
    auto bucket = std::ranges::lower_bound(k_latency_bounds_ms, ms) - k_latency_bounds_ms.begin();
    ++m_latency[static_cast<std::size_t>(bucket)];
    // A negative duration adds 0; cast to unsigned it would add a huge number to the sum.
    m_latency_sum_us += static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
}

void ServiceMetrics::count_refusal(std::string_view reason) {
    ++m_refusals[index_or_last(k_refusals, reason)];
}

std::string ServiceMetrics::render(std::uint64_t hash_set_generation, std::uint64_t failed_reloads,
                                   std::optional<std::int64_t> manifest_expiry) const {
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("# HELP quorvane_requests_total Requests answered, by route and status (0: another).");
    line("# TYPE quorvane_requests_total counter");
    for (std::size_t route = 0; route < k_routes; ++route) {
        for (std::size_t status = 0; status < k_statuses.size(); ++status) {
            // Pairs not seen yet are left out, which spares a scrape up to 108 lines of zeros.
            if (std::uint64_t count = m_requests[route][status].load(); count != 0)
                line(fmt::format("quorvane_requests_total{{route=\"{}\",status=\"{}\"}} {}",
                                 k_route_names[route], k_statuses[status], count));
        }
    }
    line("# HELP quorvane_request_duration_seconds Time from the request's head to its answer.");
    line("# TYPE quorvane_request_duration_seconds histogram");
    // m_latency holds a request in one cell alone, while the format wants every bucket to include
    // the smaller ones, hence the running total.
    std::uint64_t cumulative = 0;
    for (std::size_t bucket = 0; bucket < m_latency.size(); ++bucket) {
        cumulative += m_latency[bucket].load();
        std::string bound = bucket < k_latency_bounds_ms.size()
                                ? fmt::format("{}", k_latency_bounds_ms[bucket] / 1000.0)
                                : "+Inf";
        line(fmt::format("quorvane_request_duration_seconds_bucket{{le=\"{}\"}} {}", bound,
                         cumulative));
    }
    line(fmt::format("quorvane_request_duration_seconds_sum {}",
                     static_cast<double>(m_latency_sum_us.load()) / 1e6));
    // The running total again, not a fresh read, so the count equals the "+Inf" bucket even when
    // requests were counted meanwhile.
    line(fmt::format("quorvane_request_duration_seconds_count {}", cumulative));
    line("# HELP quorvane_refusals_total Requests refused or connections cut, by reason.");
    line("# TYPE quorvane_refusals_total counter");
    for (std::size_t reason = 0; reason < k_refusals.size(); ++reason)
        line(fmt::format("quorvane_refusals_total{{reason=\"{}\"}} {}", k_refusals[reason],
                         m_refusals[reason].load()));
    line("# HELP quorvane_open_connections Client connections open now.");
    line("# TYPE quorvane_open_connections gauge");
    line(fmt::format("quorvane_open_connections {}", m_open_connections.load()));
    line("# HELP quorvane_hash_set_generation Hash sets loaded since start (1: the first).");
    line("# TYPE quorvane_hash_set_generation gauge");
    line(fmt::format("quorvane_hash_set_generation {}", hash_set_generation));
    line("# HELP quorvane_reload_failures_total Config or manifest changes that did not load.");
    line("# TYPE quorvane_reload_failures_total counter");
    line(fmt::format("quorvane_reload_failures_total {}", failed_reloads));
    // Without an expiry the series is absent; a 0 would read as a manifest that expired in 1970.
    if (manifest_expiry) {
        line("# HELP quorvane_manifest_expiry_timestamp_seconds When the served manifest's "
             "\"expires\" passes and patchers refuse it (Unix time).");
        line("# TYPE quorvane_manifest_expiry_timestamp_seconds gauge");
        line(fmt::format("quorvane_manifest_expiry_timestamp_seconds {}", *manifest_expiry));
    }
    return out;
}

} // namespace qv::service
