#pragma once

#include "frontend/images.hpp"
#include "frontend/view.hpp"

#include <array>
#include <optional>

namespace qv::frontend::gui {

// An image uploaded to the GPU.
struct Texture {
    unsigned int id = 0;
    Size size;
};

struct ButtonSet {
    std::optional<Texture> normal, hover, pressed;
    ButtonTextures presence() const;
    const Texture& image(Look look) const;
};

struct Textures {
    std::optional<Texture> background;
    std::array<ButtonSet, 3> buttons; // Play, Website, Exit
};

// Uploads the window's images (needs a current OpenGL context); an absent image stays absent.
Textures upload_textures(const WindowImages& images);
void release_textures(Textures& textures);

} // namespace qv::frontend::gui
