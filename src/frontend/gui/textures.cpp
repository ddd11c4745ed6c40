#include "frontend/gui/textures.hpp"

#include "base/log.hpp"
#include "frontend/gui/assets.hpp"
#include "frontend/gui/image.hpp"
#include "frontend/update_sequence.hpp"

#include <GLFW/glfw3.h>

namespace qv::frontend::gui {

namespace {

std::optional<Texture> upload(Asset asset) {
    auto image = decode_png(asset_bytes(asset));
    if (!image)
        return std::nullopt;
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F); // GL_CLAMP_TO_EDGE
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->width, image->height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image->pixels.data());
    return Texture{id, Size{static_cast<float>(image->width), static_cast<float>(image->height)}};
}

ButtonSet load_button(const char* name, Asset normal, Asset hover, Asset pressed) {
    ButtonSet set;
    set.normal = upload(normal);
    if (!set.normal)
        QV_LOG_WARN(k_app_target, "Failed to load '{}' texture", name);
    set.hover = upload(hover);
    if (!set.hover)
        QV_LOG_WARN(k_app_target, "Failed to load '{}Hover' texture", name);
    set.pressed = upload(pressed);
    if (!set.pressed)
        QV_LOG_WARN(k_app_target, "Failed to load '{}Press' texture", name);
    return set;
}

} // namespace

ButtonTextures ButtonSet::presence() const {
    return {normal ? std::optional<Size>(normal->size) : std::nullopt, hover.has_value(),
            pressed.has_value()};
}

const Texture& ButtonSet::image(Look look) const {
    if (look == Look::Hover && hover)
        return *hover;
    if (look == Look::Pressed && pressed)
        return *pressed;
    return *normal;
}

Textures load_textures() {
    Textures textures;
    textures.background = upload(Asset::Background);
    if (!textures.background)
        QV_LOG_WARN(k_app_target, "Failed to load background texture");
    textures.buttons[0] = load_button("Play", Asset::Play, Asset::PlayHover, Asset::PlayPress);
    textures.buttons[1] =
        load_button("Website", Asset::Website, Asset::WebsiteHover, Asset::WebsitePress);
    textures.buttons[2] = load_button("Exit", Asset::Exit, Asset::ExitHover, Asset::ExitPress);
    return textures;
}

void release_textures(Textures& textures) {
    auto release = [](std::optional<Texture>& texture) {
        if (texture)
            glDeleteTextures(1, &texture->id);
        texture.reset();
    };
    release(textures.background);
    for (ButtonSet& set : textures.buttons) {
        release(set.normal);
        release(set.hover);
        release(set.pressed);
    }
}

} // namespace qv::frontend::gui
