#include "frontend/view.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::frontend {

namespace {

constexpr std::array<std::pair<float, float>, 3> k_button_positions = {
    std::pair{747.0f, 311.0f}, std::pair{747.0f, 390.0f}, std::pair{747.0f, 478.0f}};

} // namespace

std::string label_text(const TaskPhase& phase, const std::string& speed) {
    switch (phase.kind) {
    case TaskPhase::Kind::Idle:
        return "Ready";
    case TaskPhase::Kind::Checking:
        return "Checking for updates...";
    case TaskPhase::Kind::Updating:
        return speed.empty() ? "Downloading..." : fmt::format("Downloading... {}", speed);
    case TaskPhase::Kind::Verifying:
        return "Verifying game files...";
    case TaskPhase::Kind::Ready:
        return "Game is up to date!";
    case TaskPhase::Kind::Failed:
        break;
    }
    return fmt::format("Error: {}", phase.failure);
}

View compute_view(const ViewInput& input) {
    View view;
    if (input.background) {
        float scale = std::min(input.area.width / input.background->width,
                               input.area.height / input.background->height);
        float width = input.background->width * scale;
        float height = input.background->height * scale;
        view.background =
            Rect{(input.area.width - width) / 2, (input.area.height - height) / 2, width, height};
    }
    view.label = label_text(input.phase, input.speed);
    view.label_colour = input.background ? Colour{0, 0, 0, 255} : Colour{255, 0, 0, 255};
    view.bar_visible =
        input.phase.kind != TaskPhase::Kind::Idle && input.phase.kind != TaskPhase::Kind::Ready;
    view.bar_fraction = std::clamp(input.progress, 0.0f, 1.0f);
    for (std::size_t i = 0; i < k_buttons.size(); ++i) {
        const auto& normal = input.buttons[i].normal;
        if (!normal)
            continue;
        auto [x, y] = k_button_positions[i];
        bool enabled = k_buttons[i] != Button::Play || input.phase.kind == TaskPhase::Kind::Ready;
        view.buttons[i] =
            ButtonView{k_buttons[i], Rect{x, y, normal->width, normal->height}, enabled};
    }
    return view;
}

ButtonImage button_image(const ButtonTextures& textures, bool enabled, bool hovered, bool held) {
    if (!enabled)
        return {Look::Normal, k_disabled_tint};
    if (held)
        return {textures.pressed ? Look::Pressed : Look::Normal, k_white};
    if (hovered)
        return {textures.hover ? Look::Hover : Look::Normal, k_white};
    return {Look::Normal, k_white};
}

} // namespace qv::frontend
