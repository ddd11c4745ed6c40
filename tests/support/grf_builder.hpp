#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

std::string zlib_compress(std::string_view content, int level = 6);
std::string zlib_inflate(std::string_view stream);

std::string le32(std::uint32_t value);

struct TestEntry {
    std::string name = {}; // raw name bytes
    std::string content = {};
    std::uint8_t flags = 1;
    std::optional<std::string> stored = {}; // stored bytes instead of zlib(content)
    std::optional<std::uint32_t> compressed_size = {}, aligned_size = {}, offset = {}; // overrides
};

// A GRF archive as bytes, with every field under the test's control.
struct TestArchive {
    std::vector<TestEntry> entries = {};
    std::uint32_t skip = 0;
    std::uint32_t version = 0x200;
    std::optional<std::uint32_t> raw_count = {};  // default: entries + skip + 7
    std::optional<std::string> table = {};        // decompressed table instead of the records
    std::optional<std::uint32_t> table_size = {}; // announced compressed size instead of the real
    std::optional<std::uint32_t> table_content_size = {}; // announced decompressed size, likewise
    std::optional<std::uint32_t> table_offset = {};       // header offset instead of the real one
    char byte_15 = 0;

    std::string bytes() const;
};

struct TestPatchFile {
    std::string path;
    std::string content;
    int flags = 1;
};

// A GRF patch file document.
std::string patch_json(const std::vector<TestPatchFile>& files,
                       const std::vector<std::string>& deletions);

// The parsed layout of an archive, straight from its bytes.
struct ParsedEntry {
    std::string name;
    std::uint32_t compressed_size, aligned_size, uncompressed_size;
    std::uint8_t flags;
    std::uint32_t offset;
    std::string content; // inflated
};
struct ParsedArchive {
    std::uint32_t offset, skip, raw_count, version;
    std::string reserved;
    std::vector<ParsedEntry> entries;
    std::uint64_t table_position;
    std::uint64_t file_size;
};
ParsedArchive parse_archive_bytes(std::string_view bytes);

} // namespace qv::test
