#pragma once

#include "base/error.hpp"
#include "hosted_files.hpp"

#include <filesystem>
#include <optional>

namespace qv::tool {

// The name of a published file's gzip form beside it, "<name>.gz", which a file host sends to a
// patcher that accepts gzip (nginx's gzip_static) in place of the file.
inline constexpr const char* k_precompressed_suffix = ".gz";

// Whether a file is worth compressing: not media or archives compressed already (their gzip
// form would save next to nothing), judged by the name's extension.
bool worth_compressing(const std::filesystem::path& game_path);

// Writes the gzip form of `source` (best compression, no name or time in its header, so the
// same file always gives the same bytes) to the new file `target`. Returns its size and hash
// when it saves at least a tenth of the file; otherwise removes it and returns nothing.
Result<std::optional<HostedContent>> write_precompressed(const std::filesystem::path& source,
                                                         std::uint64_t source_size,
                                                         const std::filesystem::path& target);

} // namespace qv::tool
