/*
 * Limits how often a client may report, counts the reported runs in memory and renders the counts
 * as Prometheus text. admit only spends a client's allowance and count only records, so a caller
 * has to ask admit before it calls count. render reads what count gathered. One mutex guards all
 * the tables, and each table has a cap, because their keys come from outside and could otherwise
 * grow without end.
 */
#include "service/run_reports.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <vector>

namespace qv::service {

namespace {

std::string id_label(const std::optional<std::uint64_t>& id) {
    return id ? std::to_string(*id) : "none";
}

} // namespace

// An allowance refills with time up to k_burst and each admitted report costs 1. With 0.5 left and
// 0.75 refilled since, the client has 1.25, is admitted and keeps 0.25.
bool RunReports::admit(std::string_view client, Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    auto found = m_allowances.find(std::string(client));
    if (found == m_allowances.end()) {
        // Addresses idle long enough to be full again are forgotten first; past the cap, all.
        if (m_allowances.size() >= k_max_clients) {
            // A full allowance equals the one a new client starts with, so forgetting it changes
            // nothing for that client.
            std::erase_if(m_allowances, [&](const auto& item) {
                return item.second.left +
                           std::chrono::duration<double>(now - item.second.updated).count() *
                               k_per_second >=
                       k_burst;
            });
            // If nobody was idle long enough, all clients start again with a full burst; that is
            // the price of bounded memory.
            if (m_allowances.size() >= k_max_clients)
                m_allowances.clear();
        }
        found = m_allowances.emplace(std::string(client), Allowance{k_burst, now}).first;
    }
    Allowance& allowance = found->second;
    double elapsed = std::chrono::duration<double>(now - allowance.updated).count();
    // The caller takes the time before the lock is held, so another thread may have stored a later
    // one. Without the max, a negative span would take allowance away.
    allowance.left = std::min(k_burst, allowance.left + std::max(elapsed, 0.0) * k_per_second);
    allowance.updated = now;
    // A refusal costs nothing and the refilled fraction is already stored, so a client that keeps
    // asking still gets back to 1.
    if (allowance.left < 1)
        return false;
    allowance.left -= 1;
    return true;
}

// The caller must hold m_mutex. Values seen before the table filled up keep their own label; later
// new ones become "other".
std::string RunReports::bounded(std::map<std::string, std::uint64_t>& seen, std::string value) {
    auto found = seen.find(value);
    if (found == seen.end()) {
        if (seen.size() >= k_max_label_values)
            return "other";
        found = seen.emplace(std::move(value), 0).first;
    }
    ++found->second;
    return found->first;
}

void RunReports::count(const protocol::Report& report) {
    std::lock_guard lock(m_mutex);
    std::string release = bounded(m_release_values, id_label(report.release_id));
    // A success skips bounded, so its "none" takes no place among the failure kinds.
    std::string kind =
        report.success ? "none" : bounded(m_kind_values, report.error_kind.value_or("unknown"));
    // Counted before the installation table is checked, so a report from an untracked installation
    // still shows in the outcomes.
    ++m_outcomes[{release, report.success ? "success" : "failure", kind}];
    auto installation = m_installations.find(report.installation);
    // Only new installations are turned away by a full table; known ones are still updated. The
    // counter counts reports, so one such installation reporting twice adds 2.
    if (installation == m_installations.end() && m_installations.size() >= k_max_installations) {
        ++m_untracked;
        return;
    }
    // Replaces the previous report, so an installation belongs to one group at a time.
    Installation now{id_label(report.saved_id), report.channel};
    if (installation == m_installations.end())
        m_installations.emplace(report.installation, std::move(now));
    else
        installation->second = std::move(now);
}

std::string RunReports::render() const {
    // Held to the end, so all figures belong to the same moment; reports wait meanwhile.
    std::lock_guard lock(m_mutex);
    std::string out;
    out += "# HELP quorvane_update_reports_total Patcher runs reported, by the release they aimed "
           "at (\"none\": no manifest), outcome and failure kind.\n"
           "# TYPE quorvane_update_reports_total counter\n";
    for (const auto& [labels, count] : m_outcomes) {
        const auto& [release, outcome, kind] = labels;
        out += fmt::format(
            "quorvane_update_reports_total{{release=\"{}\",outcome=\"{}\",error_kind=\"{}\"}} "
            "{}\n",
            release, outcome, kind, count);
    }
    std::map<std::pair<std::string, std::string>, std::uint64_t> groups;
    for (const auto& [id, installation] : m_installations)
        ++groups[{installation.saved_id, installation.channel}];
    // The largest groups by name, the rest together: an old release's last few stragglers
    // fall into "other" rather than adding series without end.
    std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> largest(
        groups.begin(), groups.end());
    // Groups of equal size keep the map's key order, so which of them are named does not vary
    // between renderings of the same data.
    std::ranges::stable_sort(largest, std::greater{},
                             [](const auto& group) { return group.second; });
    std::uint64_t others = 0;
    // Must run before the resize, which drops these groups. With two groups past the limit, of 3
    // and 1 installations, others is 4; with none past it the loop does not run.
    for (std::size_t i = k_max_label_values; i < largest.size(); ++i)
        others += largest[i].second;
    largest.resize(std::min(largest.size(), k_max_label_values));
    out += "# HELP quorvane_installations Installations by the saved id and channel of their "
           "latest report.\n"
           "# TYPE quorvane_installations gauge\n";
    for (const auto& [labels, count] : largest)
        out += fmt::format("quorvane_installations{{saved_id=\"{}\",channel=\"{}\"}} {}\n",
                           labels.first, labels.second, count);
    // A saved id is digits or "none", so "other" cannot clash with a real group.
    if (others > 0)
        out += fmt::format("quorvane_installations{{saved_id=\"other\",channel=\"other\"}} {}\n",
                           others);
    out += "# HELP quorvane_installations_untracked_total Reports of installations past the "
           "number followed.\n"
           "# TYPE quorvane_installations_untracked_total counter\n";
    // Written even at 0, so the series exists before the first untracked report.
    out += fmt::format("quorvane_installations_untracked_total {}\n", m_untracked);
    return out;
}

} // namespace qv::service
