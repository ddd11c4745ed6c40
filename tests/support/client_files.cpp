/*
 * Makes repeatable file contents and the index records that match them, hashing with the hashing
 * library both for the whole content and for its chunks.
 */
#include "support/client_files.hpp"

#include "base/hex.hpp"
#include "hashing/blake3_tree.hpp"
#include "hashing/file_hash.hpp"

#include <span>

namespace qv::test {

std::string blake3_of(std::string_view text) {
    return hashing::blake3_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string pattern(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // The arithmetic wraps at 32 bits by design. The top byte is taken because the low bits of
        // such a generator repeat after short periods.
        seed = seed * 1103515245 + 12345;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

protocol::IndexedFile indexed(const std::string& path, const std::string& content, bool chunked,
                              std::uint64_t chunk_size) {
    protocol::IndexedFile file{.path = path,
                               .size = content.size(),
                               .hash = blake3_of(content),
                               .content = blake3_of(content),
                               .chunks = {}};
    // With 10 bytes and chunks of 4, the pieces start at 0, 4 and 8, hold 4, 4 and 2 bytes and get
    // the indexes 0, 1 and 2. Empty content yields no chunks.
    for (std::size_t at = 0; chunked && at < content.size(); at += chunk_size) {
        std::string_view piece = std::string_view(content).substr(at, chunk_size);
        file.chunks.push_back(hex_string(hashing::piece_value(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
            at / chunk_size, chunk_size)));
    }
    return file;
}

} // namespace qv::test
