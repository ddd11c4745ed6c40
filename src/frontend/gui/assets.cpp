/*
 * Maps each Asset to a view of its bytes in arrays linked into the program. The bytes are not
 * copied and have static storage, so a returned span stays valid for the whole run.
 */
#include "frontend/gui/assets.hpp"

#include <cstddef>

namespace qv::assets {
// Declares two symbols per asset: play_hover gives play_hover_data and play_hover_size. Their
// definitions must use the same names within qv::assets, or linking fails.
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

namespace qv::frontend::gui {

std::span<const std::uint8_t> asset_bytes(Asset asset) {
#define QV_ASSET(symbol) std::span<const std::uint8_t>(assets::symbol##_data, assets::symbol##_size)
    // There is no default case, so a compiler that checks enum switches can report an Asset added
    // without a line here.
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
    // Reached only with a value outside the enum; the span is then empty.
    return {};
}

} // namespace qv::frontend::gui
