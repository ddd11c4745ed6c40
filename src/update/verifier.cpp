#include "update/verifier.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"

#include <algorithm>

namespace qv::update {

// An empty list gives []. The texts are inserted as they are, without escaping.
std::string quoted_list(const std::vector<std::string>& hashes) {
    std::string text = "[";
    for (std::size_t i = 0; i < hashes.size(); ++i)
        text += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", hashes[i]);
    return text + "]";
}

Result<bool> verify_hash(const std::filesystem::path& path, const std::string& expected) {
    QV_TRY_ASSIGN(std::string actual, hashing::compute_file_hash(path));
    if (equals_ignore_ascii_case(actual, expected))
        return true;
    QV_LOG_WARN(k_verifier_target, "Hash mismatch for {}: expected={}, actual={}", path_text(path),
                expected, actual);
    return false;
}

Result<bool> verify_file(const std::filesystem::path& path, const std::string& expected,
                         std::uint64_t size) {
    std::error_code code;
    if (!std::filesystem::exists(path, code))
        return false;
    std::uint64_t actual = std::filesystem::file_size(path, code);
    // The size can still fail to be read, for instance when the file vanishes after the check
    // above; actual then holds no usable value, so this has to precede the comparison.
    if (code)
        return std::unexpected(platform::system_error(code));
    // A different size settles the answer without reading the contents.
    if (actual != size) {
        QV_LOG_WARN(k_verifier_target, "File size mismatch: {} (expected: {}, actual: {})",
                    path_text(path), size, actual);
        return false;
    }
    return verify_hash(path, expected);
}

Result<> verify_final_hashes(const std::filesystem::path& game_dir,
                             const protocol::Manifest* manifest, hashing::FileHasher& hasher) {
    QV_LOG_INFO(k_app_target, "Verifying final file hashes...");
    if (manifest == nullptr || manifest->file_hashes.empty())
        return {};
    for (const auto& [key, accepted] : manifest->file_hashes) {
        QV_TRY_ASSIGN(std::filesystem::path path, protocol::game_path(game_dir, key));
        std::error_code code;
        if (!std::filesystem::exists(path, code)) {
            QV_LOG_WARN(k_app_target, "File not found, skipping verification: {}", key);
            continue;
        }
        QV_LOG_INFO(k_app_target, "Verifying file: {}", key);
        auto hashed = hasher.hash(path, hashing::vouched_hash_kind(path));
        if (!hashed)
            return fail_wrapping(hashed.error(), hashing::unreadable_text(key, hashed.error()));
        const std::string& actual = *hashed;
        bool matched = std::ranges::any_of(accepted, [&](const std::string& hash) {
            return equals_ignore_ascii_case(actual, hash);
        });
        if (!matched)
            return fail("File hash mismatch for {}!\nExpected one of: {}\nGot: {}", key,
                        quoted_list(accepted), actual);
        QV_LOG_INFO(k_app_target, "File {} verified successfully (matched one of {} valid hashes)",
                    key, accepted.size());
    }
    QV_LOG_INFO(k_app_target, "All file hashes verified successfully");
    return {};
}

} // namespace qv::update
