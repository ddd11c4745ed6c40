#include "hashing/hash_cache.hpp"

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/paths.hpp"

#include <algorithm>
#include <blake3.h>
#include <charconv>
#include <cstring>
#include <fmt/format.h>

namespace qv::hashing {

namespace {

constexpr std::string_view k_header = "quorvane-hash-cache 3\n";
// The version before, whose entries have no pieces.
constexpr std::string_view k_header_without_pieces = "quorvane-hash-cache 2\n";
constexpr std::size_t k_mac_digits = 32;

// The entry's authentication code: keyed BLAKE3 of the line after it, 128 bits in hexadecimal.
std::string mac_of(std::string_view line, const CacheKey& key) {
    blake3_hasher hasher;
    blake3_hasher_init_keyed(&hasher, key.bytes.data());
    blake3_hasher_update(&hasher, line.data(), line.size());
    // Half as many bytes as digits: 16 bytes become 32 hexadecimal digits.
    std::array<std::uint8_t, k_mac_digits / 2> mac{};
    blake3_hasher_finalize(&hasher, mac.data(), mac.size());
    return hex_string(mac);
}

// parse_entry must recognise each of these names, or the file holding it is rejected.
std::string_view kind_name(HashKind kind) {
    switch (kind) {
    case HashKind::Plain:
        return "plain";
    case HashKind::CanonicalExe:
        return "exe";
    case HashKind::CheckedArchive:
        break;
    }
    return "checked";
}

// The next space-separated field of `line`, removed from it.
std::string_view next_field(std::string_view& line) {
    // Without a space the whole rest is the field and `line` becomes empty. Two spaces in a row
    // give an empty field, which read_number refuses.
    std::size_t space = line.find(' ');
    std::string_view field = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    return field;
}

template <class Number>
bool read_number(std::string_view field, Number& out) {
    // The number must fill the field: "12x" fails because `end` stops at the "x", and a value too
    // large for the type fails through `error`.
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), out);
    return error == std::errc{} && end == field.data() + field.size() && !field.empty();
}

// The pieces field: "-" for none, else the values in base64.
bool read_pieces(std::string_view field, std::vector<PieceValue>& out) {
    if (field == "-")
        return true;
    auto bytes = base64_decode(field);
    if (!bytes || bytes->empty() || bytes->size() % sizeof(PieceValue) != 0)
        return false;
    out.resize(bytes->size() / sizeof(PieceValue));
    std::memcpy(out.data(), bytes->data(), bytes->size());
    return true;
}

std::string pieces_field(std::span<const PieceValue> pieces) {
    if (pieces.empty())
        return "-";
    return base64_encode(
        {reinterpret_cast<const std::uint8_t*>(pieces.data()), pieces.size_bytes()});
}

std::optional<CacheEntry> parse_entry(std::string_view line, bool with_pieces) {
    CacheEntry entry;
    std::string_view kind = next_field(line);
    if (kind == "plain")
        entry.kind = HashKind::Plain;
    else if (kind == "exe")
        entry.kind = HashKind::CanonicalExe;
    else if (kind == "checked")
        entry.kind = HashKind::CheckedArchive;
    else
        return std::nullopt;
    entry.hash = std::string(next_field(line));
    platform::FileStamp& stamp = entry.stamp;
    if (!is_hash_hex(entry.hash) || !read_number(next_field(line), stamp.size) ||
        !read_number(next_field(line), stamp.modified_ns) ||
        !read_number(next_field(line), stamp.changed_ns) ||
        !read_number(next_field(line), stamp.device) ||
        !read_number(next_field(line), stamp.file_id) ||
        !read_number(next_field(line), entry.hashed_at_ns) ||
        (with_pieces && !read_pieces(next_field(line), entry.pieces)) || !is_cacheable_path(line))
        return std::nullopt;
    entry.path = std::string(line);
    return entry;
}

} // namespace

bool is_cacheable_path(std::string_view path) {
    return is_relative_path_inside(path); // which refuses control characters too
}

CacheKey derive_cache_key(std::string_view material) {
    blake3_hasher hasher;
    // The context string is part of the result: changing it gives another key, and entries written
    // under the old one no longer verify.
    blake3_hasher_init_derive_key(&hasher, "quorvane-patcher 2026-12 hash cache entries");
    blake3_hasher_update(&hasher, material.data(), material.size());
    CacheKey key;
    blake3_hasher_finalize(&hasher, key.bytes.data(), key.bytes.size());
    return key;
}

std::array<std::uint8_t, 32> authentication_code(const CacheKey& key, std::string_view purpose,
                                                 std::span<const std::uint8_t> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init_derive_key(&hasher, "quorvane-patcher 2027-01 files keyed by the cache");
    blake3_hasher_update(&hasher, key.bytes.data(), key.bytes.size());
    blake3_hasher_update(&hasher, purpose.data(), purpose.size());
    std::array<std::uint8_t, 32> subkey{};
    blake3_hasher_finalize(&hasher, subkey.data(), subkey.size());
    blake3_hasher_init_keyed(&hasher, subkey.data());
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    std::array<std::uint8_t, 32> code{};
    blake3_hasher_finalize(&hasher, code.data(), code.size());
    return code;
}

std::optional<std::vector<CacheEntry>> parse_hash_cache(std::string_view text,
                                                        const CacheKey& key) {
    bool with_pieces = text.starts_with(k_header);
    if (text.size() > k_max_cache_size ||
        (!with_pieces && !text.starts_with(k_header_without_pieces)))
        return std::nullopt;
    text.remove_prefix(k_header.size()); // both headers are as long
    std::vector<CacheEntry> entries;
    std::size_t pieces = 0;
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        if (newline == std::string_view::npos || entries.size() == k_max_cache_entries)
            return std::nullopt;
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline + 1);
        std::string_view mac = next_field(line);
        auto entry = parse_entry(line, with_pieces);
        if (mac.size() != k_mac_digits || !entry)
            return std::nullopt;
        pieces += entry->pieces.size();
        if (pieces > k_max_cached_pieces)
            return std::nullopt;
        if (!equal_in_constant_time(mac, mac_of(line, key)))
            continue; // not written by this patcher: as if it were not there
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::string hash_cache_text(std::span<const CacheEntry> entries, const CacheKey& key) {
    std::string text(k_header);
    std::size_t pieces_left = k_max_cached_pieces;
    for (const CacheEntry& entry : entries) {
        if (!is_cacheable_path(entry.path) || !is_hash_hex(entry.hash))
            continue;
        std::span<const PieceValue> pieces = entry.pieces;
        if (pieces.size() > pieces_left)
            pieces = {};
        pieces_left -= pieces.size();
        const platform::FileStamp& stamp = entry.stamp;
        std::string line =
            fmt::format("{} {} {} {} {} {} {} {} {} {}", kind_name(entry.kind), entry.hash,
                        stamp.size, stamp.modified_ns, stamp.changed_ns, stamp.device,
                        stamp.file_id, entry.hashed_at_ns, pieces_field(pieces), entry.path);
        text += mac_of(line, key) + " " + line + "\n";
    }
    return text;
}

bool is_trusted(const CacheEntry& entry, const platform::FileStamp& stamp, std::int64_t now_ns) {
    using std::chrono::nanoseconds;
    std::int64_t lifetime = nanoseconds(k_cache_lifetime).count();
    std::int64_t slack = nanoseconds(k_timestamp_slack).count();
    // The later of the two times counts, since a modification time can be set back while the
    // change time still moves.
    std::int64_t last_change = std::max(stamp.modified_ns, stamp.changed_ns);
    // A file changed at second 100 and hashed at 101 is not trusted (100 > 99); hashed at 102 it
    // is. Checking 0 <= hashed_at_ns <= now_ns first keeps both subtractions from overflowing.
    return entry.stamp == stamp && entry.hashed_at_ns >= 0 && entry.hashed_at_ns <= now_ns &&
           now_ns - entry.hashed_at_ns <= lifetime && last_change <= entry.hashed_at_ns - slack;
}

} // namespace qv::hashing
