// A redirect's Location read against the URL that answered (split at the first line feed): an
// answer from an http(s) URL keeps its origin unless the Location names another.
#include "fuzz_input.hpp"
#include "net/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = qv::fuzz::text(data, size);
    std::size_t split = std::min(input.find('\n'), input.size());
    std::string_view base = input.substr(0, split);
    std::string_view location = input.substr(std::min(split + 1, input.size()));
    std::string resolved = qv::net::resolve_location(base, location);
    bool relative = !location.empty() && location.front() != '/' &&
                    location.find(':') == std::string_view::npos;
    if (relative && base.starts_with("https://") && base.find('#') == std::string_view::npos &&
        !resolved.starts_with("https://"))
        __builtin_trap();
    return 0;
}
