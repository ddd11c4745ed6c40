// The Content-Range header a server sends: a range read from it writes back as the same text.
#include "fuzz_input.hpp"
#include "net/http.hpp"

#include <fmt/format.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto range = qv::net::parse_content_range(qv::fuzz::text(data, size));
    if (range) {
        auto again = qv::net::parse_content_range(
            fmt::format("bytes {}-{}/{}", range->first, range->last, range->total));
        if (!again || again->first != range->first || again->last != range->last ||
            again->total != range->total)
            __builtin_trap();
    }
    return 0;
}
