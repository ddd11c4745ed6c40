/*
 * Exercises RunReports along two paths: reports given to count() are read back from the text of
 * render(), and admit() is called with times the test chooses, so no case has to sleep. The
 * helpers build a report, pad an installation id and look for one whole line in the rendered text.
 * Each test makes its own RunReports, so no counts carry over between tests.
 */
#include "service/run_reports.hpp"

#include <gtest/gtest.h>

namespace qv::service {
namespace {

using namespace std::chrono_literals;

protocol::Report report(std::string installation, bool success, std::uint64_t release,
                        std::string kind = "network") {
    protocol::Report r;
    r.success = success;
    if (!success)
        r.error_kind = std::move(kind);
    r.release_id = release;
    // A failed update stays on the release before: a failure for 18 has saved_id 17, a success has
    // 18.
    r.saved_id = success ? release : release - 1;
    r.installation = std::move(installation);
    return r;
}

std::string installation(int n) {
    std::string id = std::to_string(n);
    // Pads with zeros on the left, so n must not have more digits than k_installation_id_digits.
    return std::string(protocol::k_installation_id_digits - id.size(), '0') + id;
}

bool holds(const std::string& text, const std::string& line) {
    // The line breaks on both sides force a match of the whole line, so a count of 1 is not found
    // in 10.
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(RunReports, CountsOutcomesAndEachInstallationByItsLatestReport) {
    RunReports reports;
    reports.count(report(installation(1), false, 18));
    reports.count(report(installation(1), true, 18)); // the same player, updated at last
    reports.count(report(installation(2), false, 18, "disk"));
    reports.count(report(installation(3), true, 18));
    std::string text = reports.render();
    EXPECT_TRUE(holds(
        text,
        R"(quorvane_update_reports_total{release="18",outcome="failure",error_kind="network"} 1)"))
        << text;
    EXPECT_TRUE(holds(
        text,
        R"(quorvane_update_reports_total{release="18",outcome="failure",error_kind="disk"} 1)"))
        << text;
    EXPECT_TRUE(holds(
        text,
        R"(quorvane_update_reports_total{release="18",outcome="success",error_kind="none"} 2)"))
        << text;
    // Installations 1 and 3 end on 18, while installation 2 failed and stays on 17. The earlier
    // failure of installation 1 shows only in the report totals.
    EXPECT_TRUE(holds(text, R"(quorvane_installations{saved_id="18",channel="live"} 2)")) << text;
    EXPECT_TRUE(holds(text, R"(quorvane_installations{saved_id="17",channel="live"} 1)")) << text;
}

TEST(RunReports, KeepsItsLabelsBounded) {
    RunReports reports;
    constexpr int k_many = static_cast<int>(RunReports::k_max_label_values) + 20;
    for (int i = 0; i < k_many; ++i) {
        reports.count(report(installation(i), false, 100 + i, "kind" + std::to_string(i)));
        // Groups of 1, 2 and 3 installations in turn; the factor 3 keeps two groups from sharing
        // an id.
        for (int extra = 0; extra <= i % 3; ++extra) // groups of different sizes
            reports.count(report(installation(10000 + i * 3 + extra), true, 1000 + i));
    }
    std::string text = reports.render();
    auto series = [&](const std::string& needle) {
        std::size_t count = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos;
             at = text.find(needle, at + 1))
            ++count;
        return count;
    };
    EXPECT_LE(series("\nquorvane_update_reports_total{"), 2 * RunReports::k_max_label_values + 2);
    // There are more saved ids than the limit, so exactly the limit is named and one "other"
    // series takes the rest.
    EXPECT_EQ(series("\nquorvane_installations{"), RunReports::k_max_label_values + 1);
    EXPECT_NE(text.find(R"(release="other",outcome="failure",error_kind="other")"),
              std::string::npos);
    EXPECT_NE(text.find(R"(quorvane_installations{saved_id="other",channel="other"})"),
              std::string::npos);
}

TEST(RunReports, AdmitsABurstPerAddressThenOnePerSecond) {
    RunReports reports;
    auto start = RunReports::Clock::time_point{} + 1h;
    int admitted = 0;
    for (int i = 0; i < 100; ++i)
        admitted += reports.admit("192.0.2.1", start);
    EXPECT_EQ(admitted, static_cast<int>(RunReports::k_burst));
    EXPECT_TRUE(reports.admit("192.0.2.2", start)) << "another address has its own allowance";
    // Half a second does not earn a new admission; a full second earns one, which the next line
    // uses up.
    EXPECT_FALSE(reports.admit("192.0.2.1", start + 500ms));
    EXPECT_TRUE(reports.admit("192.0.2.1", start + 1s));
    EXPECT_FALSE(reports.admit("192.0.2.1", start + 1s));
}

} // namespace
} // namespace qv::service
