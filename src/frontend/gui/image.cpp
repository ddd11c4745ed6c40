/*
 * Turns PNG bytes into RGBA pixels through stb_image, and makes a plain icon for when there is no
 * decoded one.
 */
#include "frontend/gui/image.hpp"

#include <memory>

// Debian's libstb holds stb_image's implementation; elsewhere (vcpkg) it is compiled here.
#if QUORVANE_STB_IMPLEMENTATION
#define STB_IMAGE_IMPLEMENTATION
#endif
#include <stb_image.h>

namespace qv::frontend::gui {

Result<Image> decode_png(std::span<const std::uint8_t> png) {
    int width = 0, height = 0, channels = 0;
    // The final 4 asks for RGBA whatever the file holds; the smart pointer frees stb_image's
    // buffer on both return paths.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels,
                              4),
        stbi_image_free);
    if (!pixels)
        return fail("{}",
                    stbi_failure_reason() != nullptr ? stbi_failure_reason() : "cannot decode");
    Image image{width, height, {}};
    // Four bytes a pixel: a 2 x 3 image copies 24. The cast widens the product before it can
    // overflow int.
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    return image;
}

Image fallback_icon() {
    Image icon{32, 32, {}};
    for (int i = 0; i < 32 * 32; ++i)
        icon.pixels.insert(icon.pixels.end(), {128, 128, 255, 255});
    return icon;
}

} // namespace qv::frontend::gui
