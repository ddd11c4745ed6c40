#pragma once
// Draws the window's view with GDI+ into 32-bit premultiplied pixels.

#include "frontend/images.hpp"
#include "frontend/view.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <windows.h>

namespace Gdiplus {
class Bitmap;
class Font;
class FontFamily;
class Graphics;
class PrivateFontCollection;
} // namespace Gdiplus

namespace qv::frontend::win32 {

// The index Pointer gives Retry, after the view's image buttons.
inline constexpr std::size_t k_retry_index = 3;

// Where the pointer is, in the view's buttons (index into View::buttons, or k_retry_index).
struct Pointer {
    std::optional<std::size_t> hovered;
    std::optional<std::size_t> held; // the primary button went down on it and is still down
};

// A 32-bit top-down DIB section with premultiplied alpha, selected into its own memory DC, so
// that it can be painted into and handed to UpdateLayeredWindow or BitBlt as it is.
class Surface {
public:
    Surface(int width, int height);
    ~Surface();
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    bool valid() const { return m_bits != nullptr; }
    int width() const { return m_width; }
    int height() const { return m_height; }
    HDC dc() const { return m_dc; }
    void* bits() const { return m_bits; }

private:
    int m_width, m_height;
    HDC m_dc = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
    void* m_bits = nullptr;
};

class Painter {
public:
    explicit Painter(const WindowImages& images);
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // The label font's measure, in logical points (for layout_label).
    float text_width(std::string_view text, float font_size) const;

    // The news wrapped in this font (laid out again only when it changes).
    const NewsLayout& news_layout(std::string_view news) const;

    // Paints the view at `scale` (device pixels per logical point) over the whole surface, the
    // news scrolled down by `news_scroll` points. An opaque window gets the clear colour without
    // its alpha.
    void paint(const View& view, const Pointer& pointer, float news_scroll, float scale,
               bool opaque, Surface& surface) const;

    std::array<ButtonTextures, 3> button_presence() const;
    std::optional<Size> background_size() const;

private:
    struct ButtonBitmaps {
        std::unique_ptr<Gdiplus::Bitmap> normal, hover, pressed;
    };

    // What never changes between two frames of one size and scale: the clear colour and the
    // backdrop, drawn once and copied under every frame.
    struct Backdrop {
        int width = 0, height = 0;
        float scale = 0;
        bool opaque = false;
        std::optional<Rect> rect;
        std::vector<std::uint8_t> pixels; // premultiplied BGRA
    };
    const Backdrop& backdrop(const View& view, float scale, bool opaque, int width,
                             int height) const;
    void paint_retry(Gdiplus::Graphics& graphics, const Pointer& pointer) const;
    void paint_news(Gdiplus::Graphics& graphics, const std::string& news, float scroll) const;

    std::unique_ptr<Gdiplus::Bitmap> m_background;
    std::array<ButtonBitmaps, 3> m_buttons;
    std::array<ButtonTextures, 3> m_presence;
    std::unique_ptr<Gdiplus::PrivateFontCollection> m_fonts;
    std::unique_ptr<Gdiplus::FontFamily> m_family;
    const Gdiplus::Font& font(float size) const;

    mutable Backdrop m_backdrop;
    mutable LabelLayoutCache m_label;
    mutable NewsLayoutCache m_news;
    // Measuring runs many times a frame (every candidate line of the label): one scratch
    // surface and one font per size, made once.
    std::unique_ptr<Gdiplus::Bitmap> m_scratch;
    std::unique_ptr<Gdiplus::Graphics> m_measure;
    mutable std::map<float, std::unique_ptr<Gdiplus::Font>> m_font_sizes;
};

} // namespace qv::frontend::win32
