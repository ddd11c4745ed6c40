#include "hosted_files.hpp"

#include "base/text.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

namespace qv::tool {

namespace fs = std::filesystem;

// The cache's key authenticates nothing secret here (the site's own files are checked, by the
// tool that wrote them); it only lets the patcher's cache format serve for the site too.
HostedFiles::HostedFiles(fs::path site)
    : m_site(site), m_hasher(std::move(site), hashing::derive_cache_key("quorvane-tool site")) {
}

bool HostedFiles::holds(const fs::path& target, const HostedContent& content) {
    std::error_code code;
    if (!fs::is_regular_file(fs::symlink_status(target, code)) ||
        fs::file_size(target, code) != content.size || code)
        return false;
    auto hash = m_hasher.hash(target, hashing::HashKind::Plain);
    return hash && *hash == content.hash;
}

Result<bool> HostedFiles::publish(const fs::path& target, const HostedContent& content,
                                  const PartWriter& write) {
    std::error_code code;
    bool present = fs::exists(fs::symlink_status(target, code));
    if (present && holds(target, content))
        return false;
    fs::create_directories(target.parent_path(), code);
    fs::path part = target.parent_path() / fmt::format(".{}.part", path_text(target.filename()));
    auto published = write(part);
    if (published)
        published = platform::rename_replace(part, target);
    if (!published) {
        fs::remove(part, code);
        return fail_wrapping(published.error(),
                             fmt::format("cannot publish {}", path_text(target)));
    }
    // Not remembered as checked: its hash is the source's, not one taken over these bytes. The
    // next release reads it once.
    if (present)
        m_replaced.push_back(target);
    return true;
}

void HostedFiles::save() {
    (void)m_hasher.save();
}

} // namespace qv::tool
