#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// A path as UTF-8 text without quotes, the form every message uses.
std::string path_text(const std::filesystem::path& path);

// A path from UTF-8 text (on Windows the text is not taken as the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

// Bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Text from outside (a server, a patch) made safe to print on a terminal: control characters
// (C0, DEL, C1) are shown escaped as \n, \t, \r or \xNN / \u{NN}, and bytes that are not
// UTF-8 as \xNN, so no escape sequence can reach the console. Line feeds stay when
// `keep_line_breaks` is set (the caller prints several lines on purpose).
std::string escape_control_characters(std::string_view text, bool keep_line_breaks = false);

// `text` without leading and trailing spaces and tabs (the blanks HTTP allows around a header's
// value and its list items).
std::string_view trim_blanks(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space property; a
// byte-order mark is not white space). `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// `utf8` in upper case as Windows compares file names: each letter of the Latin, Greek, Cyrillic
// and Armenian scripts (and fullwidth Latin) mapped to its upper-case letter, one code point for
// one, so that two names with the same result are one file there ("Ä.txt" and "ä.txt").
// Other text and bytes that are not UTF-8 stay as they are.
std::string windows_upper_case(std::string_view utf8);

// "1 entry", "2 entries": a count with its noun in the number it takes.
std::string count_noun(std::size_t count, std::string_view one, std::string_view many);

// How a size is written: in MB of 1,048,576 bytes ("312.4 MB", what players read), or in the
// largest binary unit it reaches ("1.50 MiB"; below 1 KiB whole bytes, "512 bytes"), what the
// operator's tool prints.
enum class SizeUnit { Megabytes, Binary };

// `bytes` in `unit` with `decimals` digits after the point.
std::string size_text(double bytes, int decimals, SizeUnit unit = SizeUnit::Megabytes);

// The fewest single-byte insertions, deletions and replacements that turn `a` into `b`.
std::size_t edit_distance(std::string_view a, std::string_view b);

// UTF-8 text encoded as EUC-KR (WHATWG encoder), the encoding of GRF entry names: ASCII as
// itself, other representable characters as two bytes, every other character as "&#N;" with its
// code point N in decimal. Nothing else changes (separators, case, blanks).
std::string encode_grf_name(std::string_view utf8);

// EUC-KR bytes as UTF-8 text (WHATWG decoder); undecodable bytes become U+FFFD.
std::string decode_grf_name(std::string_view bytes);

} // namespace qv
