// The Windows side of `http_scenarios`: the servers run on the Linux side of the Wine run.
#include "support/http_scenarios.hpp"

#include <cstdlib>
#include <stdexcept>

namespace qv::test {

namespace {

HttpScenarios scenarios_from_environment() {
    const char* text = std::getenv("QV_HTTP_SCENARIOS");
    if (text == nullptr)
        throw std::runtime_error("QV_HTTP_SCENARIOS is not set: run these tests through "
                                 "scripts/test-windows.sh, which starts the servers");
    auto scenarios = parse_scenarios(text);
    if (!scenarios)
        throw std::runtime_error("QV_HTTP_SCENARIOS: " + scenarios.error().message());
    return *scenarios;
}

} // namespace

const HttpScenarios& http_scenarios() {
    static const HttpScenarios scenarios = scenarios_from_environment();
    return scenarios;
}

} // namespace qv::test
