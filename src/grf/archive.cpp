/*
 * Reads and encodes the parts of a GRF archive: the fixed header, the compressed file table and
 * the stored bytes of single entries. read_grf checks the signature, decodes the header, then
 * finds, inflates and parses the table; read_stored later uses an entry's offset and size to fetch
 * its data. Sizes found in the file are checked against limits or the file's real length before
 * they size a buffer. encode_header and append_record are the writing counterparts of
 * decode_header and parse_records, so a change of layout must be made on both sides.
 */
#include "grf/archive.hpp"

#include "base/little_endian.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "grf/deflate.hpp"
#include "platform/files.hpp"

#include <algorithm>

namespace qv::grf {

namespace {

// File tables of real archives compress far less than this; a declared size beyond it is not
// used to size a buffer.
constexpr std::uint64_t k_plausible_table_ratio = 16;

// A read that stops at the end of the file counts as an error here, so callers may use the whole
// buffer after success.
Result<> read_exact(platform::File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    QV_TRY_ASSIGN(std::size_t count, file.read_at(offset, std::as_writable_bytes(buffer)));
    if (count < buffer.size())
        return fail("unexpected end of file");
    return {};
}

// Two 15-byte fields are followed by four little-endian 32-bit values at 30, 34, 38 and 42. The
// header keeps the derived entry count; the raw one goes out separately, for the log.
GrfHeader decode_header(std::span<const std::uint8_t, k_header_size> bytes,
                        std::uint32_t& raw_count) {
    GrfHeader header;
    std::copy_n(bytes.begin(), 15, header.magic.begin());
    std::copy_n(bytes.begin() + 15, 15, header.reserved.begin());
    header.offset = load_le32(bytes, 30);
    header.skip = load_le32(bytes, 34);
    raw_count = load_le32(bytes, 38);
    header.version = load_le32(bytes, 42);
    header.file_count = derive_file_count(raw_count, header.skip);
    return header;
}

// Parses up to `count` records; stops without error at a record without terminator or with
// fewer than 17 bytes after it. `complete` tells whether exactly `count` records filled the
// whole table.
std::vector<GrfEntry> parse_records(std::span<const std::uint8_t> table, std::uint32_t count,
                                    bool& complete) {
    // The reservation is bounded by the table's size, whatever the header claims: 1,800 bytes of
    // table reserve room for at most 100 entries, even if the count is in the billions.
    std::vector<GrfEntry> entries;
    entries.reserve(
        std::min<std::size_t>(count, table.size() / 18)); // a record takes 18 bytes or more
    std::size_t position = 0;
    for (std::uint32_t attempted = 0; attempted < count; ++attempted) {
        auto rest = table.subspan(position);
        auto zero = std::ranges::find(rest, std::uint8_t{0});
        if (zero == rest.end())
            break;
        auto name_length = static_cast<std::size_t>(zero - rest.begin());
        // With 25 bytes left and a 10-byte name, 14 remain after the terminator, so the record is
        // incomplete and parsing ends.
        if (rest.size() - name_length - 1 < 17)
            break;
        // The 17 bytes are three 4-byte sizes, one byte of flags at 12 and a 4-byte offset at 13,
        // which is therefore not aligned.
        auto fields = rest.subspan(name_length + 1, 17);
        GrfEntry entry;
        // The raw bytes are kept beside the readable name because the UTF-8 conversion can lose
        // information and could not be turned back into the stored name.
        entry.raw_name.assign(reinterpret_cast<const char*>(rest.data()), name_length);
        entry.display_name = utf8_lossy(entry.raw_name);
        entry.compressed_size = load_le32(fields, 0);
        entry.aligned_size = load_le32(fields, 4);
        entry.uncompressed_size = load_le32(fields, 8);
        entry.flags = fields[12];
        entry.offset = load_le32(fields, 13);
        entries.push_back(std::move(entry));
        position += name_length + 1 + 17;
    }
    // Missing records and leftover bytes both make the table incomplete. ArchiveMerge refuses such
    // an archive, as rewriting it would lose what was not parsed.
    complete = entries.size() == count && position == table.size();
    return entries;
}

// The decompressed table whose compressed bytes follow the two sizes at `table_position`, within
// the limits: compressed size, what the file holds (a lying size cannot make us allocate more),
// and the inflated size.
Result<std::vector<std::uint8_t>> read_table(platform::File& file, std::uint64_t file_size,
                                             std::uint64_t table_position,
                                             std::uint32_t compressed_size,
                                             std::uint32_t uncompressed_size) {
    if (compressed_size > k_max_compressed_table_size)
        return fail("File table compressed size seems unreasonable: {} bytes. GRF file may be "
                    "corrupted.",
                    compressed_size);
    // The comparison keeps the unsigned subtraction from wrapping. In a 1,000-byte file with the
    // table at 900, 92 bytes are available; if 500 are declared, the buffer gets 92 and the short
    // read is reported below.
    std::uint64_t available = file_size > table_position + 8 ? file_size - table_position - 8 : 0;
    std::vector<std::uint8_t> compressed(std::min<std::uint64_t>(compressed_size, available));
    auto read = file.read_at(table_position + 8, std::as_writable_bytes(std::span(compressed)));
    if (!read)
        return fail_wrapping(read.error(), "Failed to read compressed file table");
    if (*read < compressed_size)
        return fail("Failed to read complete file table: expected {} bytes, got {} bytes. GRF "
                    "file may be corrupted.",
                    compressed_size, *read);
    // The declared size serves only to size the buffer, and only as far as the compressed bytes
    // can plausibly hold it: a lying size cannot make us allocate more.
    auto size_hint = static_cast<std::size_t>(std::min<std::uint64_t>(
        {uncompressed_size, k_max_table_size, k_plausible_table_ratio * compressed.size()}));
    // Tried first with the bounded size: 1,000 compressed bytes that claim to inflate to 1,000,000
    // get a hint of 16,000. When this gives no result, the table is inflated again piece by piece,
    // growing as needed.
    if (auto whole = inflate_in_one_pass(compressed, size_hint))
        return std::move(*whole);
    std::vector<std::uint8_t> table;
    table.reserve(size_hint);
    QV_TRY(inflate_each(compressed, [&](std::span<const std::uint8_t> piece) -> Result<> {
        // Tested before the piece is added, so the table never grows past the limit however far
        // the data would inflate.
        if (table.size() + piece.size() > k_max_table_size)
            return fail("File table is larger than {} bytes when decompressed. GRF file may be "
                        "corrupted.",
                        k_max_table_size);
        table.insert(table.end(), piece.begin(), piece.end());
        return {};
    }));
    return table;
}

// For a header that counts no entries: false when the file nevertheless holds a readable table
// with records (nothing is returned from it; the archive still reads as empty).
bool uncounted_table_is_empty(platform::File& file, std::uint64_t file_size,
                              const GrfHeader& header) {
    // A file that ends with its header has no room for a table.
    if (file_size <= k_header_size)
        return true;
    // Where no table can be read there is none, and nothing to lose.
    std::uint64_t table_position = k_data_start + header.offset;
    std::array<std::uint8_t, 8> sizes{};
    if (table_position + 8 > file_size || !read_exact(file, table_position, sizes))
        return true;
    auto table =
        read_table(file, file_size, table_position, load_le32(sizes, 0), load_le32(sizes, 4));
    // An unreadable table counts as empty. Only one that inflates to at least one byte gives
    // false, which read_grf passes on as an incomplete table.
    return !table || table->empty();
}

} // namespace

// The stored count includes the skip value and a constant 7: a raw count of 110 with a skip of 3
// gives 100. Both steps stop at zero instead of wrapping, so a raw count of 5 gives no entries.
std::uint32_t derive_file_count(std::uint32_t raw_count, std::uint32_t skip) {
    std::uint32_t without_skip = raw_count > skip ? raw_count - skip : 0;
    return without_skip > 7 ? without_skip - 7 : 0;
}

// Writes `entry_count`, not header.file_count, in the form derive_file_count undoes: 100 entries
// with a skip of 3 are stored as 110.
std::array<std::uint8_t, k_header_size> encode_header(const GrfHeader& header,
                                                      std::uint32_t entry_count) {
    std::array<std::uint8_t, k_header_size> bytes{};
    std::ranges::copy(header.magic, bytes.begin());
    std::ranges::copy(header.reserved, bytes.begin() + 15);
    store_le32(bytes, 30, header.offset);
    store_le32(bytes, 34, header.skip);
    store_le32(bytes, 38, entry_count + header.skip + 7);
    store_le32(bytes, 42, header.version);
    return bytes;
}

// The first byte of `fields` stays zero and ends the name, which puts each field one byte further
// than in parse_records. The name comes from the argument, not from the entry, so the two may
// differ.
void append_record(std::vector<std::uint8_t>& table, std::string_view raw_name,
                   const GrfEntry& entry) {
    table.insert(table.end(), raw_name.begin(), raw_name.end());
    std::uint8_t fields[18] = {};
    store_le32(fields, 1, entry.compressed_size);
    store_le32(fields, 5, entry.aligned_size);
    store_le32(fields, 9, entry.uncompressed_size);
    fields[13] = entry.flags;
    store_le32(fields, 14, entry.offset);
    table.insert(table.end(), std::begin(fields), std::end(fields));
}

// Run over the numbers a reader would see, so that no archive is written that read_grf could not
// take back. The 32-bit sum can wrap: 100 entries with a skip of 0xFFFFFFFF store 106, which is
// below the skip and would be read as 0.
Result<> check_table_readable(const GrfHeader& header, std::uint32_t count, std::size_t table_size,
                              std::size_t compressed_size) {
    if (derive_file_count(count + header.skip + 7, header.skip) != count)
        return fail("{} entries cannot be counted in a GRF header whose skip value is {}", count,
                    header.skip);
    if (table_size > k_max_table_size || compressed_size > k_max_compressed_table_size)
        return fail("The file table of {} entries would be too large to read back ({} bytes, {} "
                    "compressed)",
                    count, table_size, compressed_size);
    return {};
}

// Fails when the header or the table cannot be read, but not when the records stop early: the
// entries parsed so far are returned and table_complete is false, for the caller to judge.
Result<GrfArchive> read_grf(const std::filesystem::path& path) {
    std::error_code code;
    // The resolved path serves the log alone. If it cannot be found, the path is logged as given
    // and the open below reports the error.
    std::filesystem::path absolute = std::filesystem::canonical(path, code);
    QV_LOG_INFO(k_grf_target, "Reading GRF file: {} (absolute: {})", path_text(path),
                path_text(code ? path : absolute));

    auto opened = platform::File::open_read(path);
    if (!opened)
        return fail_wrapping(opened.error(),
                             fmt::format("Failed to open GRF: {}", path_text(path)));
    platform::File& file = *opened;
    QV_TRY_ASSIGN(std::uint64_t file_size, file.size());
    QV_LOG_INFO(k_grf_target, "GRF file size: {} bytes", file_size);

    std::array<std::uint8_t, k_header_size> header_bytes{};
    // The signature is read and tested before the rest, so a short file of another kind is
    // reported as not being a GRF rather than as cut off.
    QV_TRY(read_exact(file, 0, std::span(header_bytes).first(15)));
    if (!std::ranges::equal(std::span(header_bytes).first(15), k_magic, [](std::uint8_t a, char b) {
            return a == static_cast<std::uint8_t>(b);
        }))
        return fail("Invalid GRF signature");
    QV_TRY(read_exact(file, 15, std::span(header_bytes).subspan(15)));

    std::uint32_t raw_count = 0;
    GrfArchive archive;
    archive.header = decode_header(header_bytes, raw_count);
    const GrfHeader& header = archive.header;
    QV_LOG_DEBUG(k_grf_target,
                 "GRF Header: offset={:#x}, skip={}, raw_count={}, calc_count={}, version={:#x}",
                 header.offset, header.skip, raw_count, header.file_count, header.version);
    QV_LOG_INFO(k_grf_target, "GRF version: 0x{:x}, files: {}", header.version, header.file_count);

    // A count of zero is not taken on trust: if a table with contents follows all the same,
    // table_complete becomes false, and a merge will not overwrite it.
    if (header.file_count == 0) {
        QV_LOG_INFO(k_grf_target, "Empty GRF file, no entries to read");
        archive.table_complete = uncounted_table_is_empty(file, file_size, header);
        return archive;
    }

    std::uint64_t table_position = k_data_start + header.offset;
    std::array<std::uint8_t, 8> sizes{};
    QV_TRY(read_exact(file, table_position, sizes));
    std::uint32_t compressed_size = load_le32(sizes, 0);
    std::uint32_t uncompressed_size = load_le32(sizes, 4);
    QV_LOG_DEBUG(k_grf_target, "File table: compressed={}, uncompressed={}", compressed_size,
                 uncompressed_size);
    QV_TRY_ASSIGN(std::vector<std::uint8_t> table,
                  read_table(file, file_size, table_position, compressed_size, uncompressed_size));
    // The table is in memory by now, so the archive need not stay open while it is parsed.
    file.close();
    archive.entries = parse_records(table, header.file_count, archive.table_complete);
    QV_LOG_INFO(k_grf_target, "Successfully parsed {} file entries (header claimed {})",
                archive.entries.size(), header.file_count);
    return archive;
}

// Returns the entry's bytes exactly as stored, compressed_size of them, without inflating them.
Result<std::vector<std::uint8_t>>
read_stored(platform::File& file, const std::filesystem::path& path, const GrfEntry& entry) {
    // Named as the archive spells it (EUC-KR), which is how the tool shows entries too.
    std::string name = decode_grf_name(entry.raw_name);
    QV_TRY_ASSIGN(std::uint64_t archive_size, file.size());
    std::uint64_t start = k_data_start + entry.offset;
    // Testing `start` first keeps the subtraction from wrapping. In a 1,000-byte archive, 200
    // bytes from 900 exceed the 100 left, and the error names byte 1100. The check also comes
    // before the buffer is allocated, so a false size costs no memory.
    if (start > archive_size || entry.compressed_size > archive_size - start)
        return fail("{} is cut short: it would end at byte {} of the {}-byte archive {}", name,
                    start + entry.compressed_size, archive_size, path_text(path));
    std::vector<std::uint8_t> bytes(entry.compressed_size);
    auto count = file.read_at(start, std::as_writable_bytes(std::span(bytes)));
    if (!count)
        return fail_wrapping(count.error(),
                             fmt::format("Failed to read {} from {}", name, path_text(path)));
    // Still needed after the size check, since the file could become shorter between the two
    // calls.
    if (*count < bytes.size())
        return fail("The data of {} in {} ends early: {} of {} bytes", name, path_text(path),
                    *count, bytes.size());
    return bytes;
}

} // namespace qv::grf
