/*
 * Tests the search for a key block in an executable image. The search looks for an anchor, then a
 * mask shortly after it, then a block within reach of the mask, and returns the block's offset or
 * nothing. Each case places these parts at chosen offsets in an image of a given size, mostly in
 * pairs just inside and just outside a limit.
 */
#include "hashing/exe_hash.hpp"
#include "support/key_block.hpp"

#include <gtest/gtest.h>

namespace qv::hashing {
namespace {

using test::image_with;
using test::k_anchor_bytes;
using test::k_mask_bytes;
using test::key_block;

// Views the string's bytes without copying them; the result is an offset into that image.
std::optional<std::size_t> find(const std::string& image) {
    return find_key_block(
        std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
}

struct FindCase {
    const char* what;
    std::string image;
    std::optional<std::size_t> block;
};

TEST(FindKeyBlock, FollowsTheSignatureRules) {
    const std::string block = key_block(1, 2, 3);
    const std::string zero = key_block(0, 0, 0);
    // An anchor of 3 bytes at 0, a mask of 5 at 3 and a block of 21 at 8 make the 29 bytes. With
    // the mask at 3, a block is reachable up to 3 + 154 = 157. In the two-mask case the block at
    // 160 is 157 past the first mask but 151 past the second, so finding nothing shows that the
    // second is not used. In 60 bytes, 60 - 21 = 39 is already too late and 38 is the last start.
    const FindCase cases[] = {
        // The smallest image that can hold anchor + mask + block is 29 bytes; below 50 nothing.
        {"49 bytes", image_with(49, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, block}}),
         std::nullopt},
        {"50 bytes", image_with(50, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, block}}), 8},
        {"mask at j+14", image_with(200, {{10, k_anchor_bytes}, {24, k_mask_bytes}, {29, block}}),
         29},
        {"mask at j+15", image_with(200, {{10, k_anchor_bytes}, {25, k_mask_bytes}, {30, block}}),
         std::nullopt},
        {"block at k+154", image_with(400, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {157, block}}),
         157},
        {"block at k+155", image_with(400, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {158, block}}),
         std::nullopt},
        {"second mask not tried",
         image_with(400, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {9, k_mask_bytes}, {160, block}}),
         std::nullopt},
        {"next anchor is tried",
         image_with(400, {{0, k_anchor_bytes},
                          {3, k_mask_bytes},
                          {200, k_anchor_bytes},
                          {203, k_mask_bytes},
                          {210, block}}),
         210},
        {"zero block followed by a block",
         image_with(200, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, zero}, {29, block}}), 29},
        {"zero block alone", image_with(200, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, zero}}),
         8},
        {"0, 0, 5 is used",
         image_with(200,
                    {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, key_block(0, 0, 5)}, {29, block}}),
         8},
        {"block ending at the last byte", // positions from n - 21 on are not searched
         image_with(60, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {39, block}}), std::nullopt},
        {"block ending one byte before",
         image_with(60, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {38, block}}), 38},
        {"no anchor", image_with(200, {{3, k_mask_bytes}, {8, block}}), std::nullopt},
    };
    for (const FindCase& c : cases)
        EXPECT_EQ(find(c.image), c.block) << c.what;
}

} // namespace
} // namespace qv::hashing
