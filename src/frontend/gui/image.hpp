#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qv::frontend::gui {

// Unmultiplied 8-bit RGBA pixels.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// Decodes PNG bytes; the error is the decoder's text.
Result<Image> decode_png(std::span<const std::uint8_t> png);

// The window icon when the compiled-in one cannot be decoded: 32 x 32, RGBA (128, 128, 255, 255).
Image fallback_icon();

} // namespace qv::frontend::gui
