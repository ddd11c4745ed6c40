#pragma once

#include "base/error.hpp"
#include "frontend/view.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv::frontend {

// The images and the font compiled into the program (assets/).
enum class Asset {
    Background,
    Play,
    PlayHover,
    PlayPress,
    Website,
    WebsiteHover,
    WebsitePress,
    Exit,
    ExitHover,
    ExitPress,
    Icon,
    Font,
};

std::span<const std::uint8_t> asset_bytes(Asset asset);

// Unmultiplied 8-bit RGBA pixels.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    Size size() const { return {static_cast<float>(width), static_cast<float>(height)}; }
};

// Decodes PNG bytes; the error is the decoder's text.
Result<Image> decode_png(std::span<const std::uint8_t> png);

// The window icon when the compiled-in one cannot be decoded: 32 x 32, RGBA (128, 128, 255, 255).
Image fallback_icon();

// One button's three looks; an image that could not be decoded is absent.
struct ButtonImages {
    std::optional<Image> normal, hover, pressed;

    ButtonTextures presence() const;
    // The image of a look; a missing hover or pressed image gives the normal one.
    const Image& look(Look look) const;
};

// The window's images, decoded in the order background, Play, Website, Exit (each normal,
// hover, pressed). An image that fails is absent and a warning names it; this never fails.
struct WindowImages {
    std::optional<Image> background;
    std::array<ButtonImages, 3> buttons; // Play, Website, Exit
};

WindowImages load_window_images();

} // namespace qv::frontend
