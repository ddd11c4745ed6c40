#include "net/crypto.hpp"

#include <algorithm>
#include <vector>

namespace qv::net {

namespace {

// One DER INTEGER holding a positive number of at most 32 bytes, left-padded into `out`.
bool read_number(std::span<const std::uint8_t>& der, std::uint8_t* out) {
    if (der.size() < 2 || der[0] != 0x02)
        return false;
    std::size_t length = der[1];
    if (length == 0 || length > 33 || der.size() < 2 + length)
        return false;
    std::span<const std::uint8_t> number = der.subspan(2, length);
    if (number[0] & 0x80)
        return false; // negative
    if (number[0] == 0) {
        if (length == 1 || !(number[1] & 0x80))
            return false; // zero, or a leading zero DER does not allow
        number = number.subspan(1);
    }
    if (number.size() > 32)
        return false;
    std::copy(number.begin(), number.end(), out + (32 - number.size()));
    der = der.subspan(2 + length);
    return true;
}

} // namespace

std::optional<std::array<std::uint8_t, 64>>
ecdsa_signature_numbers(std::span<const std::uint8_t> der) {
    if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80 || der.size() != 2u + der[1])
        return std::nullopt;
    std::array<std::uint8_t, 64> numbers{};
    std::span<const std::uint8_t> body = der.subspan(2);
    if (!read_number(body, numbers.data()) || !read_number(body, numbers.data() + 32) ||
        !body.empty())
        return std::nullopt;
    return numbers;
}

} // namespace qv::net
