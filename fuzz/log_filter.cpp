// The log filter directives (QUORVANE_LOG), and a record written under them.
#include "base/log.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = qv::fuzz::text(data, size);
    auto parsed = qv::log::parse_filter(text);
    (void)parsed.filter.enabled(qv::log::Level::Info, "quorvane_patcher::patcher::grf");
    // A "/regex" is the user's own pattern, matched by std::regex, which backtracks for ever on
    // patterns like ".*****a*": matching is left out, compiling it is not.
    if (text.find('/') == std::string_view::npos)
        (void)parsed.filter.accepts_message("a message");
    (void)qv::log::format_record({}, qv::log::Level::Error, "t", text, false);
    return 0;
}
