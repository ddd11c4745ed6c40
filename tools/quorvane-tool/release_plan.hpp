#pragma once

#include "base/error.hpp"
#include "progress_line.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::tool {

// The regular files of a client folder by game path ("/"-separated UTF-8, relative to it).
using ClientFiles = std::map<std::string, std::filesystem::path>;

// The size of a file, or an error naming it.
Result<std::uint64_t> size_of(const std::filesystem::path& path);

// Every regular file under `dir`, the patcher's own state and cache files at its top left out.
// A link is followed when it leads to a regular file inside `dir`; any other link is an error.
Result<ClientFiles> scan_client(const std::filesystem::path& dir);

// One manifest entry of a release, before it has an id.
struct PlannedEntry {
    enum class Type { File, Grf, Delete };
    Type type = Type::File;
    std::string path;            // game path: the file, the archive, or what is deleted
    std::filesystem::path local; // what is published (a NEW file or a staged patch)
    std::string hash;            // of `local`
    std::uint64_t size = 0;      // of `local`
    std::string published_name;  // its name on the file host, carrying its hash
};

struct ReleasePlan {
    // In manifest order: deletions, then the rest by path, the patcher's own executable last.
    std::vector<PlannedEntry> entries;
    std::size_t unchanged_files = 0;
};

struct PlanOptions {
    std::filesystem::path staging;  // a folder for the patches it makes
    std::string patcher_executable; // the patcher's file name, compared ASCII case-insensitively
    ProgressLine* progress = nullptr;
};

// What turns the client in OLD into the one in NEW: a "grf" entry (its patch made by diffing the
// archives) for a GRF in both that changed, unless the patch would outgrow the new archive; a
// "file" entry for any other new or changed file; a "delete" entry for each file NEW lacks.
Result<ReleasePlan> plan_release(const ClientFiles& old_files, const ClientFiles& new_files,
                                 const PlanOptions& options);

// "notice.0123456789abcdef.txt" for notice.txt: a name that changes with the content, of the
// characters a URL carries as they are.
std::string published_name(const std::string& file_name, const std::string& hash);

// Whether `pattern` ("*" any run of characters but "/", "?" one such character) matches the
// whole game path, letters compared as Windows compares names (windows_upper_case).
bool glob_matches(std::string_view pattern, std::string_view path);

} // namespace qv::tool
