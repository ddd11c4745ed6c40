#include "net/crypto.hpp"

#include "base/hex.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <blake3.h>
#include <vector>

namespace qv::net {

namespace {
// Files from this size on are hashed straight from a read-only memory map (measured faster than
// 1 MiB reads on these machines, see bench/hash.py); smaller ones through one 64 KiB buffer.
constexpr std::uint64_t k_small_file_size = 16384;
constexpr std::size_t k_small_read_size = 64 * 1024;

std::string finish(blake3_hasher& hasher) {
    std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return hex_string(out);
}
} // namespace

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
    return finish(hasher);
}

Result<std::string> compute_file_hash(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::error_code code;
    if (size >= k_small_file_size && std::filesystem::is_regular_file(path, code)) {
        file.close();
        QV_TRY_ASSIGN(platform::MappedFile mapped, platform::MappedFile::open(path));
        blake3_hasher_update(&hasher, mapped.bytes().data(), mapped.bytes().size());
        return finish(hasher);
    }
    std::vector<std::byte> buffer(k_small_read_size);
    while (true) {
        QV_TRY_ASSIGN(std::size_t count, file.read(buffer));
        if (count == 0)
            break;
        blake3_hasher_update(&hasher, buffer.data(), count);
    }
    return finish(hasher);
}

namespace {

// One DER INTEGER holding a positive number of at most 32 bytes, left-padded into `out`.
bool read_number(std::span<const std::uint8_t>& der, std::uint8_t* out) {
    if (der.size() < 2 || der[0] != 0x02)
        return false;
    std::size_t length = der[1];
    if (length == 0 || length > 33 || der.size() < 2 + length)
        return false;
    std::span<const std::uint8_t> number = der.subspan(2, length);
    if (number[0] & 0x80)
        return false; // negative
    if (number[0] == 0) {
        if (length == 1 || !(number[1] & 0x80))
            return false; // zero, or a leading zero DER does not allow
        number = number.subspan(1);
    }
    if (number.size() > 32)
        return false;
    std::copy(number.begin(), number.end(), out + (32 - number.size()));
    der = der.subspan(2 + length);
    return true;
}

} // namespace

std::optional<std::array<std::uint8_t, 64>>
ecdsa_signature_numbers(std::span<const std::uint8_t> der) {
    if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80 || der.size() != 2u + der[1])
        return std::nullopt;
    std::array<std::uint8_t, 64> numbers{};
    std::span<const std::uint8_t> body = der.subspan(2);
    if (!read_number(body, numbers.data()) || !read_number(body, numbers.data() + 32) ||
        !body.empty())
        return std::nullopt;
    return numbers;
}

} // namespace qv::net
