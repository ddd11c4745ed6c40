// A signed manifest's "expires": a time read from it is the time its text names.
#include "fuzz_input.hpp"
#include "protocol/manifest_trust.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = qv::fuzz::text(data, size);
    auto expiry = qv::protocol::manifest_expiry(text);
    if (expiry && *expiry) {
        auto again = qv::protocol::parse_utc_time((*expiry)->text);
        if (!again || *again != (*expiry)->time)
            __builtin_trap();
    }
    (void)qv::protocol::parse_utc_time(text);
    (void)qv::protocol::check_expiry(text, std::chrono::system_clock::now());
    return 0;
}
