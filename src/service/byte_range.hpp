#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::service {

// What a GET with a Range header gets: one range of `bytes=N-M`, `bytes=N-` or `bytes=-N`
// (206), the whole file for no, several, another unit's or unreadable ranges (200; several
// ranges would only make the answer larger than the file), or 416 for a range past the end.
struct RangeChoice {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

RangeChoice choose_byte_range(std::string_view header, std::uint64_t size);

// A request target's path, percent-decoded, without its query; nullopt when an escape is broken
// or the path holds a NUL, written or escaped.
std::optional<std::string> decoded_target_path(std::string_view target);

} // namespace qv::service
