#pragma once

#include "base/error.hpp"
#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::grf {

// A GRF patch file: one JSON document (UTF-8, nothing around it).
//
//   GrfPatchFile   := {"version": u32, "files": [PatchFileEntry...], "delete"?: [string...]}
//                   | [version, files] | [version, files, delete]
//   PatchFileEntry := {"path": string, "data": base64 string, "flags": u8} | [path, data, flags]
//
// Keys in any order; unknown keys skipped; a known key twice is an error; "data" is strict
// standard base64 and is decoded as it is read.
struct PatchFileEntry {
    std::string path;               // archive path, matched after EUC-KR encoding
    std::vector<std::uint8_t> data; // the file's complete content
    std::uint8_t flags = 0;
};

struct GrfPatchFile {
    std::uint32_t version = 0;
    std::vector<PatchFileEntry> files;
    std::vector<std::string> deletions; // the "delete" list
};

Result<GrfPatchFile> parse_grf_patch(std::string_view text);

// Reads and parses a patch file without holding its text in memory as a whole.
Result<GrfPatchFile> read_grf_patch_file(const std::filesystem::path& path);

// Writes a patch file in the object form, compact, one entry at a time, so that memory holds one
// entry's content at most:
//   {"version":1,"files":[{"path":P,"data":B64,"flags":F},...],"delete":[P,...]}
// The file appears at its path complete or not at all: nothing is there before `finish`. A path
// or deletion that is not valid UTF-8 is an error.
class PatchFileWriter {
public:
    static Result<PatchFileWriter> create(const std::filesystem::path& path);

    Result<> add(std::string_view path, std::span<const std::uint8_t> data, std::uint8_t flags);
    // Writes the "delete" list and commits the file.
    Result<> finish(const std::vector<std::string>& deletions);
    std::size_t file_count() const { return m_file_count; }

private:
    explicit PatchFileWriter(platform::AtomicFile out) : m_out(std::move(out)) {}

    platform::AtomicFile m_out;
    std::size_t m_file_count = 0;
};

} // namespace qv::grf
