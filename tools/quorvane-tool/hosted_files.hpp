#pragma once

#include "base/error.hpp"
#include "hashing/file_hasher.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qv::tool {

// What a file of the site must hold: its size and BLAKE3.
struct HostedContent {
    std::uint64_t size = 0;
    std::string hash;
};

// Fills the part file a published file is written through.
using PartWriter = std::function<Result<>(const std::filesystem::path& part)>;

// The files of the site (the folder the file host serves) that a release reuses. A published
// name carries its content's hash, but the host's copy may have been changed or cut short since
// it was written: it stands for that content only while its size and hash are the content's.
// The hashes are remembered in the site's hash cache file, so a file unchanged since it was last
// checked is not read again.
class HostedFiles {
public:
    explicit HostedFiles(std::filesystem::path site);

    // Whether `target`, a file of the site, holds `content`: false when it is missing, has
    // another size or other bytes, or cannot be read.
    bool holds(const std::filesystem::path& target, const HostedContent& content);

    // Writes `target` through a hidden part name beside it, which `write` fills with `content`,
    // unless it holds `content` already. Returns whether it wrote.
    Result<bool> publish(const std::filesystem::path& target, const HostedContent& content,
                         const PartWriter& write);

    // The files `publish` wrote over a copy that no longer held their content.
    const std::vector<std::filesystem::path>& replaced() const { return m_replaced; }

    // Keeps the hashes for the next release; a failure only costs reading the files again.
    void save();

private:
    std::filesystem::path m_site;
    hashing::FileHasher m_hasher;
    std::vector<std::filesystem::path> m_replaced;
};

} // namespace qv::tool
