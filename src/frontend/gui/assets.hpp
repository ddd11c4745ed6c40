#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv::frontend::gui {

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

} // namespace qv::frontend::gui
