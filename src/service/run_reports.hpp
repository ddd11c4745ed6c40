#pragma once

#include "protocol/report.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace qv::service {

// The patchers' run reports as the service counts them for /metrics: outcomes by the release a
// run aimed at and the failure's kind, and installations (each counted once, by its latest
// report) by their saved id and channel. Labels are bounded: the outcomes' releases and kinds
// are the first k_max_label_values of each seen since start, later ones count as "other"; the
// installations show their k_max_label_values largest groups and "other"; installations past a
// cap are not followed. Reports
// are also rate-limited per client address. Nothing here touches what the service accepts.
class RunReports {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t k_max_label_values = 64;
    static constexpr std::size_t k_max_installations = 200'000;
    static constexpr std::size_t k_max_clients = 20'000;
    // Per client address: a burst of this many reports, then one more every second (a room of
    // players behind one address starts its patchers together).
    static constexpr double k_burst = 60;
    static constexpr double k_per_second = 1;

    // Whether a report from `client` may be read now; takes one of its allowance when it may.
    bool admit(std::string_view client, Clock::time_point now);

    void count(const protocol::Report& report);

    // The counters in the Prometheus text format.
    std::string render() const;

private:
    struct Allowance {
        double left = k_burst;
        Clock::time_point updated;
    };
    struct Installation {
        std::string saved_id, channel;
    };
    // `value` itself while the label has fewer than k_max_label_values values, "other" past that.
    static std::string bounded(std::map<std::string, std::uint64_t>& seen, std::string value);

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Allowance> m_allowances;
    std::map<std::string, std::uint64_t> m_release_values, m_kind_values; // uses of each value
    std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> m_outcomes;
    std::unordered_map<std::string, Installation> m_installations;
    std::uint64_t m_untracked = 0;
};

} // namespace qv::service
