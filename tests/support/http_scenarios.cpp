/*
 * Carries the scenarios from one process to another as plain text. `describe` writes one "name
 * URL" line per entry of a shared field table, then the CA, and `parse_scenarios` walks the same
 * table to read them back, so the order of the table is the format. The payload that the
 * compressed scenarios serve is generated here too.
 */
#include "support/http_scenarios.hpp"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace qv::test {

namespace {

// Every URL member with its name; the CA comes last, as the rest of the text.
std::array<std::pair<const char*, std::string HttpScenarios::*>, 26> url_fields() {
    // The declared size must match the list: with fewer entries the rest would hold null names and
    // null members, which both loops below would use.
    return {{{"echo", &HttpScenarios::echo},
             {"ok", &HttpScenarios::ok},
             {"missing", &HttpScenarios::missing},
             {"big", &HttpScenarios::big},
             {"cut_off", &HttpScenarios::cut_off},
             {"slow", &HttpScenarios::slow},
             {"silent", &HttpScenarios::silent},
             {"refused", &HttpScenarios::refused},
             {"redirect_loop", &HttpScenarios::redirect_loop},
             {"down_get", &HttpScenarios::down_get},
             {"down_post", &HttpScenarios::down_post},
             {"up", &HttpScenarios::up},
             {"to_named_host", &HttpScenarios::to_named_host},
             {"to_unnamed_host", &HttpScenarios::to_unnamed_host},
             {"unnamed_host", &HttpScenarios::unnamed_host},
             {"plain_count", &HttpScenarios::plain_count},
             {"partial", &HttpScenarios::partial},
             {"drip", &HttpScenarios::drip},
             {"stalls", &HttpScenarios::stalls},
             {"trickle", &HttpScenarios::trickle},
             {"late", &HttpScenarios::late},
             {"compressed", &HttpScenarios::compressed},
             {"compressed_cut", &HttpScenarios::compressed_cut},
             {"wire_bytes", &HttpScenarios::wire_bytes},
             {"unasked_encoding", &HttpScenarios::unasked_encoding},
             {"bomb", &HttpScenarios::bomb}}};
}

// A PEM spans several lines, so it cannot be a "name URL" line; whatever follows this marker is
// the CA.
constexpr std::string_view k_ca_marker = "ca_pem\n";

} // namespace

std::string compressible_payload() {
    std::string text;
    // Whole lines are added until the size reaches 1 MiB, so the last one may overshoot and is cut
    // by the resize. Nothing here is random: two calls give the same bytes.
    for (int line = 0; text.size() < (1u << 20); ++line)
        text += fmt::format("entry {:06} data\\texture\\item_{}.bmp size {}\n", line, line % 97,
                            line * 7 % 1000);
    text.resize(1u << 20);
    return text;
}

std::string describe(const HttpScenarios& scenarios) {
    std::string text;
    for (const auto& [name, member] : url_fields())
        text += std::string(name) + ' ' + scenarios.*member + '\n';
    return text + std::string(k_ca_marker) + scenarios.ca_pem;
}

Result<HttpScenarios> parse_scenarios(std::string_view text) {
    HttpScenarios scenarios;
    std::size_t at = 0;
    for (const auto& [name, member] : url_fields()) {
        std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
        std::string_view prefix = name;
        // The space must follow the name directly: "compressed_cut ..." also starts with
        // "compressed", but has '_' at index 10.
        if (end == std::string_view::npos || !line.starts_with(prefix) ||
            line.size() <= prefix.size() || line[prefix.size()] != ' ')
            return fail("the scenario list lacks the line \"{} URL\"", name);
        scenarios.*member = std::string(line.substr(prefix.size() + 1));
        at = end + 1;
    }
    if (!text.substr(at).starts_with(k_ca_marker))
        return fail("the scenario list lacks its CA");
    scenarios.ca_pem = std::string(text.substr(at + k_ca_marker.size()));
    return scenarios;
}

} // namespace qv::test
