#include "hashing/exe_hash.hpp"

#include "base/text.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace qv::hashing {

namespace {

constexpr std::array<std::uint8_t, 3> k_anchor = {0xC1, 0xE8, 0x10};
constexpr std::array<std::uint8_t, 5> k_mask = {0x25, 0xFF, 0x7F, 0x00, 0x00};
constexpr std::array<std::uint8_t, 3> k_store[3] = {
    {0xC7, 0x41, 0x04}, {0xC7, 0x41, 0x08}, {0xC7, 0x41, 0x0C}};
// Each store is three fixed bytes and a four-byte key, hence the step of 7 and the keys at 3, 10
// and 17.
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

// Reads without a bounds check: block_at must have accepted `m` first.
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

} // namespace

Result<std::vector<std::uint8_t>> read_executable(const std::filesystem::path& path) {
    auto content = platform::read_file(path);
    if (!content)
        return fail_wrapping(content.error(),
                             fmt::format("Failed to read executable: {}", path_text(path)));
    return std::vector<std::uint8_t>(content->begin(), content->end());
}

std::optional<std::size_t> find_key_block(std::span<const std::uint8_t> image) {
    std::size_t n = image.size();
    if (n < k_min_image_size)
        return std::nullopt;
    // Anchor and mask take 8 bytes; the ninth is there because first_mask wants `k + 5 < n`.
    for (std::size_t j = 0; j + 9 <= n; ++j) {
        if (!bytes_at(image, j, k_anchor))
            continue;
        auto k = first_mask(image, j);
        if (!k)
            continue;
        auto m = first_block(image, *k);
        if (!m)
            continue;
        // With an all-zero block at 1000 and a complete one at 1021, the result is 1021, whatever
        // keys that second block holds.
        if (keys_all_zero(image, *m) && block_at(image, *m + k_key_block_size))
            return *m + k_key_block_size;
        return m;
    }
    return std::nullopt;
}

void zero_key_bytes(std::span<std::uint8_t> image) {
    if (auto m = find_key_block(image)) {
        for (std::size_t offset : k_key_offsets)
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(*m + offset), 4, 0);
    }
}

Result<std::string> canonical_exe_hash(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(std::vector<std::uint8_t> image, read_executable(path));
    zero_key_bytes(image);
    return blake3_hex(image);
}

} // namespace qv::hashing
