#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::update {

// A file that the download replaces.
struct FilePatch {
    std::uint32_t id = 0;
    std::string path;
    std::string url;
    std::string hash;
    std::uint64_t size = 0;
    std::optional<std::string> signature;
};

// A GRF patch file merged into a GRF archive.
struct GrfPatch {
    std::uint32_t id = 0;
    std::string target_grf;
    std::string patch_url;
    std::string patch_hash;
    std::uint64_t patch_size = 0;
    std::optional<std::string> signature;
};

// A file to remove.
struct DeleteFile {
    std::uint32_t id = 0;
    std::string path;
};

// One published patch; the JSON key `type` ("file", "grf", "delete") selects the variant.
struct PatchEntry {
    std::variant<FilePatch, GrfPatch, DeleteFile> value;

    std::uint32_t id() const {
        return std::visit([](const auto& entry) { return entry.id; }, value);
    }
};

struct Manifest {
    std::string version;
    std::vector<PatchEntry> patches;
    std::optional<std::string> news;
    // Path relative to the game directory -> accepted BLAKE3 hashes (any one will do).
    std::map<std::string, std::vector<std::string>> file_hashes;
};

} // namespace qv::update
