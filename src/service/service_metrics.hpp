/*
 * Holds the service's counters in arrays whose sizes come from the label lists beside them, so
 * that counting is an index lookup and an atomic increment with no allocation. The lists are used
 * twice, to find the cell when counting and to name it when rendering, so a list's order is also
 * the layout of its table. Connections are a gauge that goes up and down; the other members only
 * grow.
 */
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::service {

// The values are used as indices into m_requests and the route names of render, so a new one needs
// a name at the same position and a larger k_routes.
enum class Route { Verify, File, Healthz, Metrics, Report, Other };

// Counters of the running service, safe to update from every thread, read out in the
// Prometheus text format.
class ServiceMetrics {
public:
    void count_request(Route route, int status, std::chrono::microseconds duration);
    // `reason`: one of the labels of the refusals the service makes (others count as "other").
    void count_refusal(std::string_view reason);
    // Each call needs exactly one connection_closed later, or the gauge drifts for the rest of the
    // run.
    void connection_opened() { ++m_open_connections; }
    void connection_closed() { --m_open_connections; }
    std::int64_t open_connections() const { return m_open_connections.load(); }

    // `manifest_expiry`: the served manifest's "expires" (seconds since 1970), if it has one.
    std::string render(std::uint64_t hash_set_generation, std::uint64_t failed_reloads,
                       std::optional<std::int64_t> manifest_expiry = std::nullopt) const;

    // 0 must stay last: it is the cell for any status not listed.
    static constexpr std::array<int, 18> k_statuses = {200, 204, 206, 400, 401, 403, 404, 405, 408,
                                                       413, 415, 416, 429, 431, 500, 501, 503, 0};
    // "other" must stay last, as it takes the reasons not found here. Matching is by exact text.
    static constexpr std::array<std::string_view, 17> k_refusals = {"bad_signature",
                                                                    "stale_timestamp",
                                                                    "malformed",
                                                                    "unknown_exe",
                                                                    "unknown_grf",
                                                                    "too_large",
                                                                    "compressed",
                                                                    "internal",
                                                                    "header_too_large",
                                                                    "bad_request",
                                                                    "timeout",
                                                                    "connection_limit",
                                                                    "method",
                                                                    "not_found",
                                                                    "range",
                                                                    "rate_limited",
                                                                    "other"};
    // Milliseconds in ascending order, which the binary search in count_request needs; render
    // shows them as seconds, 2.5 as 0.0025.
    static constexpr std::array<double, 11> k_latency_bounds_ms = {0.5, 1,   2.5, 5,   10,  25,
                                                                   50,  100, 250, 500, 1000};

private:
    // Must equal the number of Route's enumerators, since the route indexes the table unchecked.
    static constexpr std::size_t k_routes = 6;
    std::array<std::array<std::atomic<std::uint64_t>, k_statuses.size()>, k_routes> m_requests{};
    std::array<std::atomic<std::uint64_t>, k_refusals.size()> m_refusals{};
    // One cell more than there are bounds, for durations above the last.
    std::array<std::atomic<std::uint64_t>, k_latency_bounds_ms.size() + 1> m_latency{};
    // Whole microseconds, so that the sum is an integer addition without rounding; render divides
    // it by 1e6.
    std::atomic<std::uint64_t> m_latency_sum_us{0};
    std::atomic<std::int64_t> m_open_connections{0};
};

} // namespace qv::service
