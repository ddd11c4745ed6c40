/*
 * Makes byte strings for key tests: a block holding three keys, and filler images with given parts
 * put in place.
 */
#include "support/key_block.hpp"

#include "support/grf_builder.hpp"

namespace qv::test {

std::string key_block(std::uint32_t key1, std::uint32_t key2, std::uint32_t key3) {
    // Three times 3 fixed bytes and a 4-byte little-endian key.
    return "\xC7\x41\x04" + le32(key1) + "\xC7\x41\x08" + le32(key2) + "\xC7\x41\x0C" + le32(key3);
}

std::string image_with(std::size_t size,
                       std::initializer_list<std::pair<std::size_t, std::string>> parts) {
    std::string image(size, '\x90');
    // Later parts overwrite earlier ones; one that runs past the end makes the image longer than
    // size.
    for (const auto& [at, bytes] : parts)
        image.replace(at, bytes.size(), bytes);
    return image;
}

} // namespace qv::test
