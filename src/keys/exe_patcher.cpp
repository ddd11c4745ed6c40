#include "keys/exe_patcher.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace qv::keys {

namespace {

constexpr std::array<std::uint8_t, 3> k_anchor = {0xC1, 0xE8, 0x10};
constexpr std::array<std::uint8_t, 5> k_mask = {0x25, 0xFF, 0x7F, 0x00, 0x00};
constexpr std::array<std::uint8_t, 3> k_store[3] = {
    {0xC7, 0x41, 0x04}, {0xC7, 0x41, 0x08}, {0xC7, 0x41, 0x0C}};
constexpr std::size_t k_store_offsets[3] = {0, 7, 14};
constexpr std::size_t k_min_image_size = 50;
constexpr std::size_t k_mask_window = 12;   // mask at anchor+3 .. anchor+14
constexpr std::size_t k_block_window = 150; // block at mask+5 .. mask+154

template <std::size_t N>
bool bytes_at(std::span<const std::uint8_t> image, std::size_t at,
              const std::array<std::uint8_t, N>& want) {
    return at + N <= image.size() && std::equal(want.begin(), want.end(), image.begin() + at);
}

bool block_at(std::span<const std::uint8_t> image, std::size_t m) {
    if (m + k_key_block_size > image.size())
        return false;
    for (int i = 0; i < 3; ++i) {
        if (!bytes_at(image, m + k_store_offsets[i], k_store[i]))
            return false;
    }
    return true;
}

bool keys_all_zero(std::span<const std::uint8_t> image, std::size_t m) {
    for (std::size_t offset : k_key_offsets) {
        for (std::size_t b = 0; b < 4; ++b) {
            if (image[m + offset + b] != 0)
                return false;
        }
    }
    return true;
}

std::optional<std::size_t> first_mask(std::span<const std::uint8_t> image, std::size_t j) {
    std::size_t n = image.size();
    for (std::size_t k = j + 3; k < j + 3 + k_mask_window && k < n - 5; ++k) {
        if (bytes_at(image, k, k_mask))
            return k;
    }
    return std::nullopt;
}

std::optional<std::size_t> first_block(std::span<const std::uint8_t> image, std::size_t k) {
    std::size_t n = image.size();
    for (std::size_t m = k + 5; m < k + 5 + k_block_window && m < n - k_key_block_size; ++m) {
        if (block_at(image, m))
            return m;
    }
    return std::nullopt;
}

Result<std::vector<std::uint8_t>> read_image(const std::filesystem::path& path) {
    auto content = platform::read_file(path);
    if (!content)
        return fail_wrapping(content.error(),
                             fmt::format("Failed to read executable: {}", path_text(path)));
    return std::vector<std::uint8_t>(content->begin(), content->end());
}

void put_u32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

std::optional<std::size_t> find_key_block(std::span<const std::uint8_t> image) {
    std::size_t n = image.size();
    if (n < k_min_image_size)
        return std::nullopt;
    for (std::size_t j = 0; j + 9 <= n; ++j) {
        if (!bytes_at(image, j, k_anchor))
            continue;
        auto k = first_mask(image, j);
        if (!k)
            continue;
        auto m = first_block(image, *k);
        if (!m)
            continue;
        if (keys_all_zero(image, *m) && block_at(image, *m + k_key_block_size))
            return *m + k_key_block_size;
        return m;
    }
    return std::nullopt;
}

Result<std::string> canonical_exe_hash(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(std::vector<std::uint8_t> image, read_image(path));
    if (auto m = find_key_block(image)) {
        for (std::size_t offset : k_key_offsets)
            put_u32(image, *m + offset, 0);
    }
    return hashing::blake3_hex(image);
}

Result<> patch_exe_keys(const std::filesystem::path& exe_path, const ObfuscationKeys& keys) {
    QV_LOG_INFO(k_exe_patcher_target, "Patching encryption keys in {}", path_text(exe_path));
    QV_TRY_ASSIGN(std::vector<std::uint8_t> image, read_image(exe_path));
    auto m = find_key_block(image);
    if (!m)
        return fail("Could not find encryption key pattern in executable. The executable may be "
                    "unsupported or already patched with an incompatible tool.");
    QV_LOG_DEBUG(k_exe_patcher_target, "Found key assignment block at offset 0x{:X}", *m);
    put_u32(image, *m + k_key_offsets[0], keys.key1);
    put_u32(image, *m + k_key_offsets[1], keys.key2);
    put_u32(image, *m + k_key_offsets[2], keys.key3);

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
    if (auto committed = written->commit(); !committed)
        return fail_wrapping(committed.error(),
                             fmt::format("Failed to replace executable: {}", path_text(exe_path)));
    QV_LOG_INFO(k_exe_patcher_target, "Encryption keys patched successfully");
    return {};
}

} // namespace qv::keys
