/*
 * Moves decoded images into OpenGL textures, picks the one for a button's look, and deletes them
 * again. Uploading and releasing both need the same context current.
 */
#include "frontend/gui/textures.hpp"

#include <GLFW/glfw3.h>

namespace qv::frontend::gui {

namespace {

// An absent image makes no OpenGL call and stays absent. The new texture remains bound afterwards.
std::optional<Texture> upload(const std::optional<Image>& image) {
    if (!image)
        return std::nullopt;
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Without clamping, linear filtering would blend the opposite edge into the image's border.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F); // GL_CLAMP_TO_EDGE
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
    // Tells OpenGL that the pixel rows follow each other without padding.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image->width, image->height, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, image->pixels.data());
    return Texture{id, image->size()};
}

} // namespace

ButtonTextures ButtonSet::presence() const {
    return {normal ? std::optional<Size>(normal->size) : std::nullopt, hover.has_value(),
            pressed.has_value()};
}

// A missing hover or pressed texture gives the normal one, which must exist: it is dereferenced
// unchecked.
const Texture& ButtonSet::image(Look look) const {
    if (look == Look::Hover && hover)
        return *hover;
    if (look == Look::Pressed && pressed)
        return *pressed;
    return *normal;
}

Textures upload_textures(const WindowImages& images) {
    Textures textures;
    textures.background = upload(images.background);
    for (std::size_t i = 0; i < textures.buttons.size(); ++i) {
        textures.buttons[i].normal = upload(images.buttons[i].normal);
        textures.buttons[i].hover = upload(images.buttons[i].hover);
        textures.buttons[i].pressed = upload(images.buttons[i].pressed);
    }
    return textures;
}

void release_textures(Textures& textures) {
    auto release = [](std::optional<Texture>& texture) {
        if (texture)
            glDeleteTextures(1, &texture->id);
        // Clearing the entry drops the deleted id, so a second release does nothing.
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
