#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Bytes as lowercase hexadecimal, two digits per byte, no separators.
std::string hex_string(std::span<const std::uint8_t> bytes);
std::string hex_string(std::string_view bytes);
// The bytes `text` spells in hexadecimal (either letter case) into `out`, which it must fill
// exactly; false, with `out` unspecified, for anything else.
bool parse_hex(std::string_view text, std::span<std::uint8_t> out);
// The value of one hexadecimal digit (either letter case), -1 for any other character.
int hex_digit_value(char c);

// Whether `text` is a BLAKE3 digest as this program writes one: 64 lowercase hexadecimal digits.
bool is_hash_hex(std::string_view text);

// ASCII case-insensitive equality, used for comparing hexadecimal digests.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// Whether `text` starts with `prefix`, ASCII letters in either case ("HTTPS://" and "https://").
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Equality whose time does not depend on where two texts of the same length differ (signatures,
// authentication codes).
bool equal_in_constant_time(std::string_view a, std::string_view b);

// A-Z as a-z; every other byte (UTF-8 sequences included) as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

} // namespace qv
