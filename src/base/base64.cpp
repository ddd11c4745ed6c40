/*
 * Converts between bytes and base64 text, both directions working from one alphabet: encoding
 * indexes it, decoding uses a reverse table built from it at compile time. Decoding runs the
 * groups before the last through a plain loop in which padding counts as an invalid symbol. The
 * rest goes to a separate step that checks padding, length and leftover bits. The first failure
 * ends the decode, so a caller gets the complete bytes or an error, never a part.
 */
#include "base/base64.hpp"

#include <array>

namespace qv {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Outside the symbol values 0 to 63, so it cannot be mistaken for one.
constexpr std::uint8_t k_invalid = 0xff;
constexpr char k_pad = '=';

// Inverts the alphabet: the entry for "A" is 0 and for "/" 63. "=" stays invalid, so callers must
// handle padding before the lookup.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(k_invalid);
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(k_alphabet[i])] = i;
    return table;
}
constexpr auto k_decode = make_decode_table();

std::uint8_t byte_at(std::string_view text, std::size_t i) {
    return static_cast<std::uint8_t>(text[i]);
}

std::unexpected<Error> invalid_symbol(std::string_view text, std::size_t i) {
    return fail("Invalid symbol {}, offset {}.", byte_at(text, i), i);
}

// Decodes the last group (up to four characters, starting at `start`), which alone may hold
// padding.
Result<> decode_last_group(std::string_view text, std::size_t start,
                           std::vector<std::uint8_t>& out) {
    std::uint8_t morsels[4] = {};
    std::size_t morsel_count = 0;
    std::size_t padding_count = 0;
    std::size_t first_padding = 0;
    std::uint8_t last_symbol = 0;

    for (std::size_t i = start; i < text.size(); ++i) {
        std::size_t position_in_group = i - start;
        if (text[i] == k_pad) {
            if (position_in_group < 2) // padding after fewer than two symbols
                return invalid_symbol(text, i);
            if (padding_count == 0)
                first_padding = i;
            ++padding_count;
            continue;
        }
        // Reports the first "=", not the symbol after it: "QQ=Q" fails at offset 2.
        if (padding_count > 0) // a symbol after padding: the padding is misplaced
            return invalid_symbol(text, first_padding);
        std::uint8_t morsel = k_decode[byte_at(text, i)];
        if (morsel == k_invalid)
            return invalid_symbol(text, i);
        last_symbol = byte_at(text, i);
        morsels[morsel_count++] = morsel;
    }

    // Empty text passes and yields no bytes. A lone symbol holds only 6 bits, less than a byte:
    // "QUJDR" fails with length 5.
    if (!text.empty() && morsel_count < 2)
        return fail("Invalid input length: {}", start + morsel_count);
    // Refuses missing padding: "QUI" has three symbols and no "=".
    if ((padding_count + morsel_count) % 4 != 0)
        return fail("Invalid padding");

    // Two symbols give 1 byte, three give 2, four give 3. The symbols are packed from the top bit
    // down, and absent ones stay zero.
    std::size_t byte_count = morsel_count * 6 / 8;
    std::uint32_t bits = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                         (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Covers the bits below the decoded bytes. "QQ==" packs to 0x41000000 and passes with mask
    // 0x00ffffff; "QR==" packs to 0x41100000 and is refused, so two texts cannot decode to the
    // same byte.
    std::uint32_t unused_mask = ~std::uint32_t{0} >> (byte_count * 8);
    if (byte_count < 4 && (bits & unused_mask) != 0)
        return fail("Invalid last symbol {}, offset {}.", last_symbol, start + morsel_count - 1);
    for (std::size_t i = 0; i < byte_count; ++i)
        out.push_back(static_cast<std::uint8_t>(bits >> (24 - 8 * i)));
    return {};
}

} // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    std::size_t remainder = text.size() % 4;
    // A lone trailing character that is not even a symbol is reported before anything else.
    if (remainder == 1) {
        // For "QQ==" plus a line feed this names the line feed at offset 4; the group loop would
        // have blamed the "=" at offset 2.
        std::size_t last = text.size() - 1;
        if (text[last] != k_pad && k_decode[byte_at(text, last)] == k_invalid)
            return invalid_symbol(text, last);
    }
    // Every complete group but the last holds four symbols; the last group may hold padding.
    std::size_t full_groups_end = text.size() - remainder;
    // Holds back a complete last group, since it may be padded: 8 characters leave 4 for the loop,
    // and so do 6.
    if (remainder == 0 && full_groups_end >= 4)
        full_groups_end -= 4;

    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (std::size_t i = 0; i < full_groups_end; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint8_t morsel = k_decode[byte_at(text, i + j)];
            if (morsel == k_invalid)
                return invalid_symbol(text, i + j);
            group = (group << 6) | morsel;
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
        out.push_back(static_cast<std::uint8_t>(group));
    }
    QV_TRY(decode_last_group(text, full_groups_end, out));
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            text.push_back(k_alphabet[(group >> shift) & 0x3f]);
    }
    std::size_t left = bytes.size() - i;
    // One byte left gives two symbols and "==", two give three symbols and "=". The missing low
    // bits are zero, as the decoder demands: 0x41 becomes "QQ==".
    if (left > 0) {
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (left == 2)
            group |= std::uint32_t{bytes[i + 1]} << 8;
        text.push_back(k_alphabet[(group >> 18) & 0x3f]);
        text.push_back(k_alphabet[(group >> 12) & 0x3f]);
        text.push_back(left == 2 ? k_alphabet[(group >> 6) & 0x3f] : k_pad);
        text.push_back(k_pad);
    }
    return text;
}

} // namespace qv
