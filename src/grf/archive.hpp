#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qv::platform {
class File;
}

namespace qv::grf {

inline constexpr const char* k_grf_target = "quorvane_patcher::patcher::grf";

// GRF archive layout. All integers are unsigned little-endian; "data start" is position 46, and
// the table offset and every entry offset count from there.
//
//   archive := header entry-data* table
//   header  := magic[15] "Master of Magic" | reserved[15] | offset u32 | skip u32
//              | raw_count u32 (= entries + skip + 7) | version u32                  (46 bytes)
//   table   := compressed_size u32 | uncompressed_size u32 | zlib(record*)   at 46 + offset
//   record  := raw_name (no zero byte) | 0x00 | compressed_size u32 | aligned_size u32
//              | uncompressed_size u32 | flags u8 | offset u32                (name + 18 bytes)
//   entry data at 46 + record offset: aligned_size bytes, the first compressed_size of which are
//   a zlib stream of the content.
//
// The version selects nothing: every archive is read with this one layout and the version is
// written back unchanged.
inline constexpr std::size_t k_header_size = 46;
inline constexpr std::uint64_t k_data_start = 46;
inline constexpr std::string_view k_magic = "Master of Magic";
inline constexpr std::uint32_t k_max_compressed_table_size = 100'000'000;
// A table that inflates beyond this is refused: far above any real archive's table, low enough
// that a hostile one cannot take all memory.
inline constexpr std::uint64_t k_max_table_size = 256ull * 1024 * 1024;

struct GrfHeader {
    std::array<std::uint8_t, 15> magic{};
    std::array<std::uint8_t, 15> reserved{};
    std::uint32_t offset = 0;
    std::uint32_t skip = 0;
    std::uint32_t file_count = 0; // derived from raw_count
    std::uint32_t version = 0;
};

struct GrfEntry {
    std::string display_name; // lossy UTF-8 reading of raw_name, for messages only
    std::string raw_name;     // the stored bytes; matching and writing use these
    std::uint32_t compressed_size = 0;
    std::uint32_t aligned_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint8_t flags = 0;
    std::uint32_t offset = 0;
};

struct GrfArchive {
    GrfHeader header;
    std::vector<GrfEntry> entries;
    // Whether the file table holds exactly the header's count of records and nothing after
    // them (for a count of 0: no table, or one without records). Reading stops quietly at a
    // short table and skips what follows the counted records; an archive rebuilt from such a
    // reading would lose entries, so only a complete table may be rewritten.
    bool table_complete = true;
};

// raw_count - skip, then - 7, each clamped at 0.
std::uint32_t derive_file_count(std::uint32_t raw_count, std::uint32_t skip);

// The 46 header bytes, with raw_count = entry_count + skip + 7 (32-bit arithmetic).
std::array<std::uint8_t, k_header_size> encode_header(const GrfHeader& header,
                                                      std::uint32_t entry_count);

// Appends one file table record: `raw_name` and the sizes, flags and offset of `fields`.
void append_record(std::vector<std::uint8_t>& table, std::string_view raw_name,
                   const GrfEntry& fields);

// Checks that a table of `records` (decompressed) written under `header` reads back as exactly
// those `count` records: the table within the reader's limits, and raw_count not wrapping.
Result<> check_table_readable(const GrfHeader& header, std::uint32_t count, std::size_t table_size,
                              std::size_t compressed_size);

// Reads the header and the whole file table; entry data stays on disk.
Result<GrfArchive> read_grf(const std::filesystem::path& path);

// The stored (compressed) bytes of `entry`, read from `file`, the archive at `path`. An entry
// that would end past the archive's end is refused before a buffer is sized by it, and a read
// error names the entry and the archive.
Result<std::vector<std::uint8_t>>
read_stored(platform::File& file, const std::filesystem::path& path, const GrfEntry& entry);

} // namespace qv::grf
