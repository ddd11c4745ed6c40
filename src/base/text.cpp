/*
 * Decodes, converts, trims, escapes and measures text. Functions that read UTF-8 by character loop
 * over next_code_point, which moves their position forward by at least one byte, so the loops end
 * on malformed input too. Where the original bytes must survive, the caller copies the input span
 * between the old and new position; otherwise append_utf8 writes the character again. The two
 * EUC-KR conversions go through lookup tables joined by a number called the pointer. No function
 * keeps state between calls.
 */
#include "base/text.hpp"

#include "base/euc_kr_table.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <vector>

namespace qv {

namespace {

constexpr char32_t k_replacement = 0xFFFD;

// The lead byte's high bits give the length and the bytes after it carry six bits apiece: U+AC00
// takes the three-byte branch and becomes EA B0 80. The value is not checked, so surrogates and
// values above U+10FFFF must be kept out by the caller.
void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at `pos`. On an invalid sequence it returns U+FFFD and advances
// over its maximal valid prefix (at least one byte), as lossy decoding requires.
char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint8_t lead = byte(pos++);
    if (lead < 0x80)
        return lead;

    std::size_t length;
    char32_t code_point;
    std::uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0F;
        // Four leads narrow the second byte: E0 and F0 to refuse overlong forms, ED to refuse
        // surrogates, F4 to refuse values above U+10FFFF. E0 80 80 thus fails at its second byte
        // and yields U+FFFD with only the lead used up.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return k_replacement;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos >= bytes.size())
            return k_replacement;
        // A byte that does not fit is left unread, as the next call must take it as a lead of its
        // own: E2 82 41 gives one U+FFFD for the first two bytes and then "A".
        std::uint8_t next = byte(pos);
        if (next < low || next > high)
            return k_replacement;
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (next & 0x3F);
        ++pos;
    }
    return code_point;
}

std::optional<std::uint16_t> euc_kr_pointer(char32_t code_point) {
    const euc_kr::CodePointPointer* begin = euc_kr::k_encode;
    const euc_kr::CodePointPointer* end = begin + euc_kr::k_encode_size;
    // The binary search needs k_encode sorted by ascending code_point. lower_bound stops at the
    // first entry not below the wanted one, so the equality test after it is what tells a hit from
    // a gap.
    auto found = std::lower_bound(begin, end, code_point, [](const auto& entry, char32_t cp) {
        return entry.code_point < cp;
    });
    if (found == end || found->code_point != code_point)
        return std::nullopt;
    return found->pointer;
}

// Ranges of lower-case letters whose upper case lies at a fixed distance.
struct ShiftedRange {
    char32_t first, last;
    std::int32_t shift;
};
// The gaps matter: 0xF7, the division sign, has no case and lies between two ranges, and 0x3C2 is
// left for the switch in windows_upper.
constexpr ShiftedRange k_shifted[] = {
    {0x61, 0x7A, -0x20},   {0xE0, 0xF6, -0x20},   {0xF8, 0xFE, -0x20},     {0x3AD, 0x3AF, -0x25},
    {0x3B1, 0x3C1, -0x20}, {0x3C3, 0x3CB, -0x20}, {0x3CD, 0x3CE, -0x3F},   {0x430, 0x44F, -0x20},
    {0x450, 0x45F, -0x50}, {0x561, 0x586, -0x30}, {0xFF41, 0xFF5A, -0x20},
};

// Ranges where upper and lower case alternate: the upper-case letter first when `upper_even`.
struct PairedRange {
    char32_t first, last;
    bool upper_even;
};
constexpr PairedRange k_paired[] = {
    {0x100, 0x12F, true},  {0x132, 0x137, true},   {0x139, 0x148, false},  {0x14A, 0x177, true},
    {0x179, 0x17E, false}, {0x460, 0x481, true},   {0x48A, 0x4BF, true},   {0x4C1, 0x4CE, false},
    {0x4D0, 0x52F, true},  {0x1E00, 0x1E95, true}, {0x1EA0, 0x1EFF, true},
};

// Shifts are tried first, then pairs, then single letters. By shift 0xE9 becomes 0xC9. In a pair
// range with `upper_even` set, 0x101 is odd and drops to 0x100, while 0x100 stays; with it unset,
// 0x13A drops to 0x139. A character with no rule comes back unchanged.
char32_t windows_upper(char32_t c) {
    for (const ShiftedRange& range : k_shifted) {
        if (c >= range.first && c <= range.last)
            return static_cast<char32_t>(static_cast<std::int32_t>(c) + range.shift);
    }
    for (const PairedRange& range : k_paired) {
        if (c >= range.first && c <= range.last)
            return (c % 2 == 0) == range.upper_even ? c : c - 1;
    }
    switch (c) {
    case 0xFF:
        return 0x178; // ÿ
    case 0x3AC:
        return 0x386; // ά
    case 0x3C2:
        return 0x3A3; // final sigma
    case 0x3CC:
        return 0x38C; // ό
    case 0x4CF:
        return 0x4C0; // palochka
    default:
        return c;
    }
}

} // namespace

std::string windows_upper_case(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t start = pos;
        char32_t code_point = next_code_point(utf8, pos);
        // Copying the input span keeps names with different malformed bytes different; writing
        // U+FFFD for them would make such names compare equal.
        if (code_point == k_replacement)
            out.append(utf8.substr(start, pos - start)); // not UTF-8 (or U+FFFD): as it is
        else
            append_utf8(out, windows_upper(code_point));
    }
    return out;
}

std::string path_text(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_lossy(std::string_view bytes) {
    if (std::ranges::all_of(bytes,
                            [](char byte) { return static_cast<unsigned char>(byte) < 0x80; }))
        return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();)
        append_utf8(out, next_code_point(bytes, pos));
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        std::size_t start = pos;
        char32_t code_point = next_code_point(bytes, pos);
        // U+FFFD is valid when it was really there (three bytes EF BF BD).
        if (code_point == k_replacement && pos - start != 3)
            return false;
    }
    return true;
}

std::string escape_control_characters(std::string_view text, bool keep_line_breaks) {
    bool plain = std::ranges::all_of(text, [&](char byte) {
        auto c = static_cast<unsigned char>(byte);
        return (c >= 0x20 && c < 0x7F) || (c == '\n' && keep_line_breaks);
    });
    if (plain)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t c = next_code_point(text, pos);
        bool invalid = c == k_replacement && pos - start != 3;
        if (invalid) {
            for (std::size_t i = start; i < pos; ++i)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (c == '\n' && keep_line_breaks) {
            out += '\n';
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c >= 0x80 && c <= 0x9F) {
            out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

namespace {
bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}
} // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_unicode_whitespace(next_code_point(text, next)))
            break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        // Continuation bytes have the form 10xxxxxx, so for U+3000 (E3 80 80) the walk back from
        // the last byte stops at E3. The bound `begin` keeps it out of the part already trimmed.
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t pos = start;
        if (!is_unicode_whitespace(next_code_point(text, pos)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string encode_grf_name(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        char32_t code_point = next_code_point(utf8, pos);
        if (code_point < 0x80) {
            out.push_back(static_cast<char>(code_point));
        } else if (auto pointer = euc_kr_pointer(code_point)) {
            // A lead byte covers the 190 trail values 0x41 to 0xFE. Pointer 9026 is 47 * 190 + 96;
            // adding 47 to 0x81 and 96 to 0x41 gives the bytes B0 A1.
            out.push_back(static_cast<char>(*pointer / 190 + 0x81));
            out.push_back(static_cast<char>(*pointer % 190 + 0x41));
        } else {
            // Malformed input arrives here as U+FFFD and, when the table has no entry for that, is
            // written as "&#65533;", so its bytes cannot be recovered from the name.
            out += fmt::format("&#{};", static_cast<std::uint32_t>(code_point));
        }
    }
    return out;
}

std::string decode_grf_name(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    for (std::size_t pos = 0; pos < bytes.size();) {
        auto lead = static_cast<std::uint8_t>(bytes[pos++]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            continue;
        }
        // 0x80 and 0xFF are no lead bytes, and a lead at the very end has no trail; one byte is
        // used up and one U+FFFD written.
        if (lead < 0x81 || lead == 0xFF || pos >= bytes.size()) {
            append_utf8(out, k_replacement);
            continue;
        }
        auto trail = static_cast<std::uint8_t>(bytes[pos]);
        char32_t code_point = 0;
        if (trail >= 0x41 && trail <= 0xFE) {
            // The reverse of the split in encode_grf_name: B0 A1 gives 47 * 190 + 96 = 9026. A
            // `code_point` left at 0 means no character, whether the trail is out of range, the
            // pointer lies past the table or the entry itself is 0.
            std::size_t pointer = std::size_t(lead - 0x81) * 190 + (trail - 0x41);
            if (pointer < euc_kr::k_decode_size)
                code_point = euc_kr::k_decode[pointer];
        }
        if (code_point != 0) {
            ++pos;
            append_utf8(out, code_point);
        } else {
            // An ASCII trail byte is not consumed: it stands for itself.
            if (trail >= 0x80)
                ++pos;
            append_utf8(out, k_replacement);
        }
    }
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string count_noun(std::size_t count, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string size_text(double bytes, int decimals, SizeUnit unit) {
    if (unit == SizeUnit::Megabytes)
        return fmt::format("{:.{}f} MB", bytes / 1048576.0, decimals);
    constexpr std::string_view k_binary_units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    std::size_t scale = 0;
    // The scale stops at TiB, so larger sizes keep growing in that unit. 1536 bytes is divided
    // once and reads "1.50 KiB" with two decimals.
    while (bytes >= 1024 && scale + 1 < std::size(k_binary_units)) {
        bytes /= 1024;
        ++scale;
    }
    if (scale == 0)
        return fmt::format("{:.0f} bytes", bytes);
    return fmt::format("{:.{}f} {}", bytes, decimals, k_binary_units[scale]);
}

// One row stands in for the full table: before its update, row[j] is the distance from the first i
// - 1 bytes of `a` to the first j bytes of `b`, and `diagonal` saves the old value for j - 1,
// which has just been overwritten. "cat" and "cart" give 1. Memory grows with `b`, time with the
// product of both lengths.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

} // namespace qv
