/*
 * Converts between bytes and hexadecimal text and compares ASCII text. Case folding rests on the
 * single-character ascii_lower, which ignores the locale, and parse_hex reads each character
 * through hex_digit_value, whose -1 marks a bad digit.
 */
#include "base/hex.hpp"

#include <algorithm>

namespace qv {

namespace {
constexpr char k_digits[] = "0123456789abcdef";
} // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // Decimal digits have returned by now, so folding only has to bring A-F to a-f: 'F' becomes
    // 'f', then 5 + 10 = 15.
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        c = ascii_lower(c);
    return lowered;
}

std::string hex_string(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // High half first: 0xa7 gives "a7".
        text.push_back(k_digits[byte >> 4]);
        text.push_back(k_digits[byte & 0x0f]);
    }
    return text;
}

std::string hex_string(std::string_view bytes) {
    // The bytes must be unsigned here: a negative char shifted right would index before k_digits.
    return hex_string(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool parse_hex(std::string_view text, std::span<std::uint8_t> out) {
    // This also refuses odd lengths and keeps both reads below in range; empty text fills an empty
    // `out`.
    if (text.size() != 2 * out.size())
        return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = hex_digit_value(text[2 * i]);
        int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           equals_ignore_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool is_hash_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    // A length mismatch returns at once, so the time taken does reveal that.
    if (a.size() != b.size())
        return false;
    // Collects every differing bit, with no early exit on the first mismatch.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace qv
