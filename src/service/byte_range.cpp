/*
 * Parses two parts of a request for file answers: a Range header, weighed against the file's size,
 * and a raw target, turned into a path. The two functions are independent and keep no state. A
 * range header that cannot be read is no error: it falls back to the default choice, the whole
 * file.
 */
#include "service/byte_range.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

#include <limits>

namespace qv::service {

namespace {

// Decimal digits only; a value past 64 bits saturates (it lies past any file's end).
std::optional<std::uint64_t> position(std::string_view digits) {
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Compared before multiplying, so the product cannot wrap. Once at the maximum the value
        // stays there, while later characters are still checked to be digits.
        value = value > (k_max - digit) / 10 ? k_max : value * 10 + digit;
    }
    return value;
}

} // namespace

RangeChoice choose_byte_range(std::string_view header, std::uint64_t size) {
    using Kind = RangeChoice::Kind;
    header = trim_blanks(header);
    constexpr std::string_view k_unit = "bytes=";
    if (header.size() < k_unit.size() ||
        !equals_ignore_ascii_case(header.substr(0, k_unit.size()), k_unit))
        return {};
    std::string_view spec = trim_blanks(header.substr(k_unit.size()));
    std::size_t dash = spec.find('-');
    if (spec.find(',') != std::string_view::npos || dash == std::string_view::npos)
        return {};
    std::string_view first_text = spec.substr(0, dash);
    std::string_view last_text = spec.substr(dash + 1);
    if (first_text.empty()) { // the last N bytes
        auto suffix = position(last_text);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {Kind::Unsatisfiable};
        std::uint64_t length = std::min(*suffix, size);
        // With size 1000, "bytes=-300" gives first 700 and length 300; "bytes=-5000" is cut to the
        // whole 1000 bytes.
        return {Kind::Partial, size - length, length};
    }
    auto first = position(first_text);
    if (!first)
        return {};
    // An empty file would wrap size - 1; its 0 is never used, as every first position is then
    // refused below.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto given = position(last_text);
        if (!given || *given < *first)
            return {};
        last = std::min(last, *given);
    }
    if (*first >= size)
        return {Kind::Unsatisfiable};
    // Both ends are inclusive, so "0-499" is 500 bytes. The checks above keep last at or after
    // first.
    return {Kind::Partial, *first, last - *first + 1};
}

std::optional<std::string> decoded_target_path(std::string_view target) {
    // Cut before decoding, so an escaped "%3F" stays in the path as a question mark.
    target = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '\0')
            return std::nullopt;
        if (target[i] != '%') {
            path += target[i];
            continue;
        }
        if (i + 2 >= target.size())
            return std::nullopt;
        int high = hex_digit_value(target[i + 1]);
        int low = hex_digit_value(target[i + 2]);
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        // Decoded bytes are not scanned again: "%2541" becomes "%41".
        path += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return path;
}

} // namespace qv::service
