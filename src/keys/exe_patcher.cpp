#include "keys/exe_patcher.hpp"

#include "base/little_endian.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace qv::keys {

Result<> patch_exe_keys(const std::filesystem::path& exe_path,
                        const protocol::ObfuscationKeys& keys) {
    QV_LOG_INFO(k_exe_patcher_target, "Patching encryption keys in {}", path_text(exe_path));
    QV_TRY_ASSIGN(std::vector<std::uint8_t> image, hashing::read_executable(exe_path));
    auto m = hashing::find_key_block(image);
    if (!m)
        return fail("Could not find encryption key pattern in executable. The executable may be "
                    "unsupported or already patched with an incompatible tool.");
    QV_LOG_DEBUG(k_exe_patcher_target, "Found key assignment block at offset 0x{:X}", *m);
    std::vector<std::uint8_t> before = image;
    store_le32(image, *m + hashing::k_key_offsets[0], keys.key1);
    store_le32(image, *m + hashing::k_key_offsets[1], keys.key2);
    store_le32(image, *m + hashing::k_key_offsets[2], keys.key3);
    // The same bytes need no write, which a running game (a second client) would refuse.
    if (image == before) {
        QV_LOG_INFO(k_exe_patcher_target, "Encryption keys patched successfully");
        return {};
    }

    std::filesystem::path temporary = exe_path;
    temporary.replace_extension("exe.tmp");
    auto written = [&]() -> Result<platform::AtomicFile> {
        QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(
                                     exe_path, temporary, platform::AtomicFile::Leftover::Keep));
        QV_TRY(file.write(image));
        QV_TRY(file.flush_to_disk());
        return file;
    }();
    if (!written)
        return fail_wrapping(written.error(),
                             fmt::format("Failed to write temp file: {}", path_text(temporary)));
    if (auto committed = written->commit(); !committed) {
        // Windows refuses to replace the executable of a running program.
        if (platform::is_in_use(exe_path))
            return std::unexpected(platform::running_game_error(exe_path));
        return fail_wrapping(committed.error(),
                             fmt::format("Failed to replace executable: {}", path_text(exe_path)));
    }
    QV_LOG_INFO(k_exe_patcher_target, "Encryption keys patched successfully");
    return {};
}

} // namespace qv::keys
