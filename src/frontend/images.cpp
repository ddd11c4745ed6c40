/*
 * Maps each Asset value to bytes linked into the program and decodes PNG bytes into images that
 * own their pixels. load_window_images reaches the decoder through load_button and decode, where a
 * failure turns into an empty optional, so users of the result have to test for presence. Nothing
 * is cached: each call decodes again.
 */
#include "frontend/images.hpp"

#include "base/log.hpp"
#include "config/app_log.hpp"

#include <cstddef>
#include <memory>

// Debian's libstb holds stb_image's implementation; elsewhere (vcpkg, MinGW) it is compiled here.
#if QUORVANE_STB_IMPLEMENTATION
#define STB_IMAGE_IMPLEMENTATION
#endif
#include <stb_image.h>

namespace qv::assets {
// Declarations only: the linked definitions need external linkage and these exact names in
// qv::assets, such as play_data and play_size.
#define QV_DECLARE_ASSET(symbol)                                                                   \
    extern const unsigned char symbol##_data[];                                                    \
    extern const std::size_t symbol##_size;
QV_DECLARE_ASSET(background)
QV_DECLARE_ASSET(play)
QV_DECLARE_ASSET(play_hover)
QV_DECLARE_ASSET(play_press)
QV_DECLARE_ASSET(website)
QV_DECLARE_ASSET(website_hover)
QV_DECLARE_ASSET(website_press)
QV_DECLARE_ASSET(exit)
QV_DECLARE_ASSET(exit_hover)
QV_DECLARE_ASSET(exit_press)
QV_DECLARE_ASSET(icon)
QV_DECLARE_ASSET(font)
#undef QV_DECLARE_ASSET
} // namespace qv::assets

namespace qv::frontend {

// The span points at arrays of static storage, so it stays valid for the whole run and nobody
// frees it.
std::span<const std::uint8_t> asset_bytes(Asset asset) {
#define QV_ASSET(symbol) std::span<const std::uint8_t>(assets::symbol##_data, assets::symbol##_size)
    switch (asset) {
    case Asset::Background:
        return QV_ASSET(background);
    case Asset::Play:
        return QV_ASSET(play);
    case Asset::PlayHover:
        return QV_ASSET(play_hover);
    case Asset::PlayPress:
        return QV_ASSET(play_press);
    case Asset::Website:
        return QV_ASSET(website);
    case Asset::WebsiteHover:
        return QV_ASSET(website_hover);
    case Asset::WebsitePress:
        return QV_ASSET(website_press);
    case Asset::Exit:
        return QV_ASSET(exit);
    case Asset::ExitHover:
        return QV_ASSET(exit_hover);
    case Asset::ExitPress:
        return QV_ASSET(exit_press);
    case Asset::Icon:
        return QV_ASSET(icon);
    case Asset::Font:
        return QV_ASSET(font);
    }
#undef QV_ASSET
    // Reached only by a value that is no enumerator, as the switch covers them all.
    return {};
}

Result<Image> decode_png(std::span<const std::uint8_t> png) {
    int width = 0, height = 0, channels = 0;
    // The final 4 makes stb_image deliver four channels whatever the file holds; `channels`
    // receives the file's own count and is not used. The unique_ptr frees the buffer even if the
    // copy below throws.
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels,
                              4),
        stbi_image_free);
    if (!pixels)
        return fail("{}",
                    stbi_failure_reason() != nullptr ? stbi_failure_reason() : "cannot decode");
    Image image{width, height, {}};
    // Widening before multiplying keeps the product out of int: 800 x 600 gives 1,920,000 bytes.
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 4);
    return image;
}

Image fallback_icon() {
    Image icon{32, 32, {}};
    // One pass per pixel, four bytes each: 1,024 passes make 4,096 bytes.
    for (int i = 0; i < 32 * 32; ++i)
        icon.pixels.insert(icon.pixels.end(), {128, 128, 255, 255});
    return icon;
}

ButtonTextures ButtonImages::presence() const {
    return {normal ? std::optional<Size>(normal->size()) : std::nullopt, hover.has_value(),
            pressed.has_value()};
}

// `normal` must be present, since it is dereferenced unchecked as the last resort. The reference
// lasts only as long as this object's images.
const Image& ButtonImages::look(Look look) const {
    if (look == Look::Hover && hover)
        return *hover;
    if (look == Look::Pressed && pressed)
        return *pressed;
    return *normal;
}

namespace {

using config::k_app_target;

// Drops the decoder's error text, so the callers' warnings name the image but not the cause.
std::optional<Image> decode(Asset asset) {
    auto image = decode_png(asset_bytes(asset));
    return image ? std::optional<Image>(std::move(*image)) : std::nullopt;
}

// The looks are decoded independently: a broken hover image for "Play" warns about 'PlayHover' and
// leaves the other two usable.
ButtonImages load_button(const char* name, Asset normal, Asset hover, Asset pressed) {
    ButtonImages set;
    set.normal = decode(normal);
    if (!set.normal)
        QV_LOG_WARN(k_app_target, "Failed to load '{}' texture", name);
    set.hover = decode(hover);
    if (!set.hover)
        QV_LOG_WARN(k_app_target, "Failed to load '{}Hover' texture", name);
    set.pressed = decode(pressed);
    if (!set.pressed)
        QV_LOG_WARN(k_app_target, "Failed to load '{}Press' texture", name);
    return set;
}

} // namespace

WindowImages load_window_images() {
    WindowImages images;
    images.background = decode(Asset::Background);
    if (!images.background)
        QV_LOG_WARN(k_app_target, "Failed to load background texture");
    images.buttons[0] = load_button("Play", Asset::Play, Asset::PlayHover, Asset::PlayPress);
    images.buttons[1] =
        load_button("Website", Asset::Website, Asset::WebsiteHover, Asset::WebsitePress);
    images.buttons[2] = load_button("Exit", Asset::Exit, Asset::ExitHover, Asset::ExitPress);
    return images;
}

} // namespace qv::frontend
