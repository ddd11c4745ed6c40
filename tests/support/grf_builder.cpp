/*
 * Builds GRF archives and patch documents as byte strings and reads archives back. Writing joins a
 * 46-byte header, the stored entry data, two size words and a compressed file table; reading goes
 * from the header to the table and from there to each entry. Both directions share the zlib
 * helpers and little-endian words, and entry and table offsets count from the end of the header.
 * The numeric overrides change only the announced values, not where the bytes are placed, so an
 * archive can disagree with itself on purpose.
 */
#include "support/grf_builder.hpp"

#include "base/base64.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <zlib.h>

namespace qv::test {

std::string zlib_compress(std::string_view content, int level) {
    // compressBound gives the worst case, so the output fits; compress2 takes size as the capacity
    // and sets it to the real length, hence the resize below.
    uLongf size = compressBound(static_cast<uLong>(content.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
              level);
    out.resize(size);
    return out;
}

std::string zlib_inflate(std::string_view stream) {
    z_stream z{};
    inflateInit(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    std::string out;
    char buffer[65536];
    int code = Z_OK;
    // Z_OK means there may be more to come. A truncated or empty stream ends the loop with
    // Z_BUF_ERROR once no progress is possible, and bytes after the end of the stream are ignored.
    while (code == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        code = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    // Released before the check, so the throw does not leak the inflate state.
    inflateEnd(&z);
    if (code != Z_STREAM_END)
        throw std::runtime_error("not a zlib stream");
    return out;
}

std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    // Lowest byte first: 0x200 becomes 00 02 00 00.
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

namespace {
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // Starts at the highest byte, the inverse of le32; at() throws on short input instead of
    // reading past its end.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes.at(at + i));
    return value;
}
} // namespace

std::string TestArchive::bytes() const {
    std::string data;
    std::string records;
    for (const TestEntry& entry : entries) {
        // A stored override goes in verbatim, even when empty, while the uncompressed size below
        // still comes from content.
        std::string stored = entry.stored ? *entry.stored : zlib_compress(entry.content);
        // Taken before the append: the first entry is at 0, the second at the stored size of the
        // first.
        auto offset = static_cast<std::uint32_t>(data.size());
        data += stored;
        auto size = static_cast<std::uint32_t>(stored.size());
        // After the name and its zero byte come 17 fixed bytes: three sizes, one flag byte and the
        // offset.
        records += entry.name + std::string(1, '\0') + le32(entry.compressed_size.value_or(size)) +
                   le32(entry.aligned_size.value_or(size)) +
                   le32(static_cast<std::uint32_t>(entry.content.size())) +
                   std::string(1, static_cast<char>(entry.flags)) +
                   le32(entry.offset.value_or(offset));
    }
    std::string table_content = table.value_or(records);
    std::string compressed = zlib_compress(table_content);
    std::string header = "Master of Magic";
    header += byte_15;
    header += "RESERVED_BYTES"; // 14 bytes: reserved is 15 bytes from position 15
    auto count = static_cast<std::uint32_t>(entries.size());
    header += le32(table_offset.value_or(static_cast<std::uint32_t>(data.size())));
    header += le32(skip);
    // One entry with skip 0 is announced as 8.
    header += le32(raw_count.value_or(count + skip + 7));
    header += le32(version);
    // The table follows the data directly even when table_offset says otherwise.
    return header + data +
           le32(table_size.value_or(static_cast<std::uint32_t>(compressed.size()))) +
           le32(table_content_size.value_or(static_cast<std::uint32_t>(table_content.size()))) +
           compressed;
}

std::string patch_json(const std::vector<TestPatchFile>& files,
                       const std::vector<std::string>& deletions) {
    nlohmann::json document = {{"version", 1}, {"files", nlohmann::json::array()}};
    for (const TestPatchFile& file : files) {
        // Base64 lets content hold arbitrary bytes. The paths and deletions go in as they are and
        // must be UTF-8, or dump() throws.
        auto data = base64_encode(std::span(
            reinterpret_cast<const std::uint8_t*>(file.content.data()), file.content.size()));
        document["files"].push_back({{"path", file.path}, {"data", data}, {"flags", file.flags}});
    }
    document["delete"] = deletions;
    return document.dump();
}

ParsedArchive parse_archive_bytes(std::string_view bytes) {
    ParsedArchive archive{};
    archive.file_size = bytes.size();
    archive.reserved = std::string(bytes.substr(15, 15));
    archive.offset = u32_at(bytes, 30);
    archive.skip = u32_at(bytes, 34);
    archive.raw_count = u32_at(bytes, 38);
    archive.version = u32_at(bytes, 42);
    // Added in 64 bits, so an offset near the 32-bit limit does not wrap round to a position
    // inside the file.
    archive.table_position = 46 + std::uint64_t{archive.offset};
    std::uint32_t compressed = u32_at(bytes, archive.table_position);
    std::string table = zlib_inflate(bytes.substr(archive.table_position + 8, compressed));
    if (u32_at(bytes, archive.table_position + 4) != table.size())
        throw std::runtime_error("table size field is wrong");
    std::size_t p = 0;
    while (p < table.size()) {
        ParsedEntry entry{};
        auto zero = table.find('\0', p);
        entry.name = table.substr(p, zero - p);
        entry.compressed_size = u32_at(table, zero + 1);
        entry.aligned_size = u32_at(table, zero + 5);
        entry.uncompressed_size = u32_at(table, zero + 9);
        entry.flags = static_cast<std::uint8_t>(table[zero + 13]);
        entry.offset = u32_at(table, zero + 14);
        // Every entry has to be a zlib stream, whatever its flags say; one that is not makes the
        // whole parse throw.
        entry.content = zlib_inflate(bytes.substr(46 + entry.offset, entry.compressed_size));
        archive.entries.push_back(entry);
        // Steps over the zero byte and the 17 fixed bytes to the next name.
        p = zero + 18;
    }
    return archive;
}

} // namespace qv::test
