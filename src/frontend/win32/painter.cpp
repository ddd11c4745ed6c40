/*
 * Turns a computed view into 32-bit premultiplied pixels with GDI+. The images are converted to
 * bitmaps once, when the painter is built, and each paint then copies a cached backdrop into the
 * surface and draws text, news, bar and buttons over it. All coordinates are logical points, which
 * one scale transform maps to device pixels. Text is measured with the same fonts, format and
 * rendering hint it is drawn with, so layouts match the output. The const methods fill mutable
 * caches for the backdrop, the layouts and the fonts.
 */
#include "frontend/win32/painter.hpp"

#include "platform/win32_text.hpp"

#include <cstring>
#include <objidl.h>
// after objidl.h, which WIN32_LEAN_AND_MEAN leaves out and GDI+ needs
#include <gdiplus.h>

namespace qv::frontend::win32 {

namespace {

using platform::win32::widen;

// Dear ImGui's dark theme, which the other window draws the bar with: the frame's background
// and the histogram colour.
const Gdiplus::Color k_bar_background(138, 41, 74, 122);

// Gives null both for an absent image and for a bitmap that cannot be made or locked, so callers
// test only the pointer.
std::unique_ptr<Gdiplus::Bitmap> to_bitmap(const std::optional<Image>& image) {
    if (!image)
        return nullptr;
    auto bitmap =
        std::make_unique<Gdiplus::Bitmap>(image->width, image->height, PixelFormat32bppARGB);
    Gdiplus::BitmapData data{};
    Gdiplus::Rect all(0, 0, image->width, image->height);
    if (bitmap->GetLastStatus() != Gdiplus::Ok ||
        bitmap->LockBits(&all, Gdiplus::ImageLockModeWrite, PixelFormat32bppARGB, &data) !=
            Gdiplus::Ok)
        return nullptr;
    for (int y = 0; y < image->height; ++y) {
        // GDI+ chooses the stride of the locked rows, so each row starts at y * Stride, while the
        // source rows are packed at width * 4 bytes. Widening y first keeps the product out of int
        // arithmetic.
        auto* row =
            static_cast<std::uint8_t*>(data.Scan0) + static_cast<std::ptrdiff_t>(y) * data.Stride;
        const std::uint8_t* source =
            image->pixels.data() + static_cast<std::size_t>(y) * image->width * 4;
        for (int x = 0; x < image->width; ++x) { // RGBA to BGRA, unmultiplied as GDI+ wants
            // A source pixel 10, 20, 30, 40 (red, green, blue, alpha) is stored as 30, 20, 10, 40.
            row[x * 4 + 0] = source[x * 4 + 2];
            row[x * 4 + 1] = source[x * 4 + 1];
            row[x * 4 + 2] = source[x * 4 + 0];
            row[x * 4 + 3] = source[x * 4 + 3];
        }
    }
    // Unlocking ends the write access; the bitmap cannot be drawn from while it is still locked.
    bitmap->UnlockBits(&data);
    return bitmap;
}

Gdiplus::RectF to_rect(const Rect& r) {
    return {r.x, r.y, r.width, r.height};
}

Gdiplus::Color to_colour(Colour c) {
    // Gdiplus::Color takes alpha first, unlike the usual r, g, b, a order.
    return {c.a, c.r, c.g, c.b};
}

// Multiplies every channel of the image by the tint, as the other window's tinted quad does.
void draw_tinted(Gdiplus::Graphics& graphics, Gdiplus::Bitmap& bitmap, const Rect& rect,
                 Colour tint) {
    Gdiplus::RectF target = to_rect(rect);
    // A white tint changes nothing, so the image is drawn without the colour matrix.
    if (tint == k_white) {
        graphics.DrawImage(&bitmap, target);
        return;
    }
    Gdiplus::ColorMatrix matrix{};
    // The diagonal scales each channel by itself: a tint red of 128 gives about 0.5, so an image
    // red of 200 comes out near 100. The zeros elsewhere keep channels from mixing.
    matrix.m[0][0] = tint.r / 255.0f;
    matrix.m[1][1] = tint.g / 255.0f;
    matrix.m[2][2] = tint.b / 255.0f;
    matrix.m[3][3] = tint.a / 255.0f;
    matrix.m[4][4] = 1.0f;
    Gdiplus::ImageAttributes attributes;
    attributes.SetColorMatrix(&matrix);
    // This overload takes the source rectangle explicitly; the full pixel size makes the whole
    // image fill the target.
    graphics.DrawImage(&bitmap, target, 0, 0, static_cast<Gdiplus::REAL>(bitmap.GetWidth()),
                       static_cast<Gdiplus::REAL>(bitmap.GetHeight()), Gdiplus::UnitPixel,
                       &attributes);
}

// Everything is drawn in logical points: GDI+ scales images smoothly and draws text at the
// scaled size.
void prepare(Gdiplus::Graphics& graphics, float scale) {
    // At a scale of 1.5 a rectangle at x = 10 lands on device pixel 15. Callers must therefore
    // pass points and not scale anything themselves.
    graphics.ScaleTransform(scale, scale);
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBilinear);
    graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    // Greyscale smoothing works on pixels that carry alpha, which ClearType does not. The
    // measuring graphics uses the same hint, so measured and drawn widths agree.
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
}

} // namespace

// Each failing step returns early and leaves the later handles null. m_bits is set only when the
// DIB section exists, and that is what valid() reports.
Surface::Surface(int width, int height) : m_width(width), m_height(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    m_dc = ::CreateCompatibleDC(nullptr);
    if (m_dc == nullptr)
        return;
    m_bitmap = ::CreateDIBSection(m_dc, &info, DIB_RGB_COLORS, &m_bits, nullptr, 0);
    if (m_bitmap == nullptr) {
        m_bits = nullptr;
        return;
    }
    // The DC's first bitmap is kept because the destructor has to select it back.
    m_previous = ::SelectObject(m_dc, m_bitmap);
}

// A bitmap cannot be deleted while it is selected into a DC, so the old one goes back in first,
// then the bitmap and the DC are released. The null checks cover a constructor that stopped
// halfway.
Surface::~Surface() {
    if (m_previous != nullptr)
        ::SelectObject(m_dc, m_previous);
    if (m_bitmap != nullptr)
        ::DeleteObject(m_bitmap);
    if (m_dc != nullptr)
        ::DeleteDC(m_dc);
}

Painter::Painter(const WindowImages& images) {
    m_background = to_bitmap(images.background);
    for (std::size_t i = 0; i < m_buttons.size(); ++i) {
        const ButtonImages& source = images.buttons[i];
        m_buttons[i] = {to_bitmap(source.normal), to_bitmap(source.hover),
                        to_bitmap(source.pressed)};
        // Presence is taken from the converted bitmaps, not from the source images, so an image
        // that failed to convert counts as missing. The size is read only when the normal bitmap
        // exists, which implies that source.normal holds a value.
        m_presence[i] = {m_buttons[i].normal ? std::optional<Size>(source.normal->size())
                                             : std::nullopt,
                         m_buttons[i].hover != nullptr, m_buttons[i].pressed != nullptr};
    }
    // The label's font is the one compiled into the program, as in the other window.
    m_fonts = std::make_unique<Gdiplus::PrivateFontCollection>();
    auto font = asset_bytes(Asset::Font);
    // Receives the family that the collection reports; it is local, so m_family keeps a clone of
    // it.
    Gdiplus::FontFamily found;
    int count = 0;
    // The embedded font is used only if it loads and yields a family. Otherwise the generic sans
    // serif takes its place; that object belongs to GDI+, so it is cloned before m_family owns it.
    if (m_fonts->AddMemoryFont(font.data(), static_cast<INT>(font.size())) == Gdiplus::Ok &&
        m_fonts->GetFamilies(1, &found, &count) == Gdiplus::Ok && count == 1)
        m_family.reset(found.Clone());
    else
        m_family.reset(Gdiplus::FontFamily::GenericSansSerif()->Clone());
    // Text can be measured only through a Graphics, and this one needs some bitmap behind it; one
    // pixel is enough because nothing is drawn there. The bitmap has to outlive m_measure.
    m_scratch = std::make_unique<Gdiplus::Bitmap>(1, 1, PixelFormat32bppPARGB);
    m_measure = std::make_unique<Gdiplus::Graphics>(m_scratch.get());
    m_measure->SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
}

Painter::~Painter() = default;

std::array<ButtonTextures, 3> Painter::button_presence() const {
    return m_presence;
}

// The size is the bitmap's pixel count, used as logical points; it is empty when there is no
// usable background.
std::optional<Size> Painter::background_size() const {
    if (!m_background)
        return std::nullopt;
    return Size{static_cast<float>(m_background->GetWidth()),
                static_cast<float>(m_background->GetHeight())};
}

const Gdiplus::Font& Painter::font(float size) const {
    // The map holds each font by pointer and drops none, so a returned reference stays good for
    // the painter's lifetime, even when other sizes are added later.
    auto& made = m_font_sizes[size];
    if (!made)
        made = std::make_unique<Gdiplus::Font>(m_family.get(), size, Gdiplus::FontStyleRegular,
                                               Gdiplus::UnitPixel);
    return *made;
}

float Painter::text_width(std::string_view text, float font_size) const {
    std::wstring wide = widen(text);
    Gdiplus::RectF bounds;
    // The typographic format leaves out the padding GDI+ otherwise adds around a string. The
    // graphics has no scale transform, so the width comes back in logical points whatever the
    // monitor.
    m_measure->MeasureString(wide.c_str(), static_cast<INT>(wide.size()), &font(font_size),
                             Gdiplus::PointF(0, 0), Gdiplus::StringFormat::GenericTypographic(),
                             &bounds);
    return bounds.Width;
}

const Painter::Backdrop& Painter::backdrop(const View& view, float scale, bool opaque, int width,
                                           int height) const {
    Backdrop& cached = m_backdrop;
    // Every input that affects the pixels is compared here. A new one must be added both to this
    // test and to Backdrop, or a stale backdrop would be reused.
    if (cached.width == width && cached.height == height && cached.scale == scale &&
        cached.opaque == opaque && cached.rect == view.background)
        return cached;
    cached = Backdrop{
        width,           height,
        scale,           opaque,
        view.background, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    // This bitmap draws straight into cached.pixels without owning them, so the vector must keep
    // its size and stay alive while target exists.
    Gdiplus::Bitmap target(width, height, width * 4, PixelFormat32bppPARGB, cached.pixels.data());
    Gdiplus::Graphics graphics(&target);
    Colour clear = k_clear_colour;
    if (opaque)
        clear.a = 255;
    graphics.Clear(to_colour(clear));
    prepare(graphics, scale);
    if (view.background && m_background)
        graphics.DrawImage(m_background.get(), to_rect(*view.background));
    return cached;
}

const NewsLayout& Painter::news_layout(std::string_view news) const {
    return m_news.layout(
        news, [this](std::string_view text, float size) { return text_width(text, size); });
}

// The news panel: a tinted box with a thin border, the lines that show clipped to its text area,
// and the scroll bar of a long text.
void Painter::paint_news(Gdiplus::Graphics& graphics, const std::string& news, float scroll) const {
    // The scroll offset is applied while placing, so the lines and the scroll bar's thumb come
    // from one position.
    NewsView view = place_news(news_layout(news), scroll);
    Gdiplus::SolidBrush fill(to_colour(k_news_fill));
    graphics.FillRectangle(&fill, to_rect(view.panel));
    Gdiplus::Pen border(to_colour(k_news_border), 1.0f);
    graphics.DrawRectangle(&border, to_rect(view.panel));
    graphics.SetClip(to_rect(view.text_area));
    Gdiplus::SolidBrush text(to_colour(k_news_text_colour));
    const Gdiplus::Font& news_font = font(k_news_font_size);
    for (const LabelLine& line : view.lines) {
        std::wstring wide = widen(line.text);
        graphics.DrawString(wide.c_str(), static_cast<INT>(wide.size()), &news_font,
                            Gdiplus::PointF(line.x, line.y),
                            Gdiplus::StringFormat::GenericTypographic(), &text);
    }
    // The clip has to go before the scroll bar is drawn, or the bar would be cut to the text area.
    graphics.ResetClip();
    if (view.track && view.thumb) {
        Gdiplus::SolidBrush track(to_colour(k_news_track));
        Gdiplus::SolidBrush thumb(to_colour(k_news_thumb));
        graphics.FillRectangle(&track, to_rect(*view.track));
        graphics.FillRectangle(&thumb, to_rect(*view.thumb));
    }
}

void Painter::paint(const View& view, const Pointer& pointer, float news_scroll, float scale,
                    bool opaque, Surface& surface) const {
    const Backdrop& under = backdrop(view, scale, opaque, surface.width(), surface.height());
    // Both buffers hold width * height * 4 bytes, as 32-bit DIB rows need no padding. The surface
    // must be valid, since bits() is written to directly.
    std::memcpy(surface.bits(), under.pixels.data(), under.pixels.size());
    Gdiplus::Bitmap target(surface.width(), surface.height(), surface.width() * 4,
                           PixelFormat32bppPARGB, static_cast<BYTE*>(surface.bits()));
    Gdiplus::Graphics graphics(&target);
    prepare(graphics, scale);

    // Later drawing covers earlier drawing: text, news, bar, the buttons by rising index, then
    // Retry. Hit testing relies on this order.
    const LabelLayout& label = m_label.layout(
        view.label, [this](std::string_view text, float size) { return text_width(text, size); });
    const Gdiplus::Font& label_font = font(label.font_size);
    Gdiplus::SolidBrush text_brush(to_colour(view.label_colour));
    for (const LabelLine& line : label.lines) {
        std::wstring wide = widen(line.text);
        graphics.DrawString(wide.c_str(), static_cast<INT>(wide.size()), &label_font,
                            Gdiplus::PointF(line.x, line.y),
                            Gdiplus::StringFormat::GenericTypographic(), &text_brush);
    }
    if (!view.detail.empty()) {
        LabelLine detail = place_detail(view.detail, [this](std::string_view text, float size) {
            return text_width(text, size);
        });
        std::wstring wide = widen(detail.text);
        graphics.DrawString(wide.c_str(), static_cast<INT>(wide.size()), &font(k_detail_font_size),
                            Gdiplus::PointF(detail.x, detail.y),
                            Gdiplus::StringFormat::GenericTypographic(), &text_brush);
    }

    if (!view.news.empty())
        paint_news(graphics, view.news, news_scroll);

    if (view.bar_visible) {
        Gdiplus::SolidBrush background(k_bar_background);
        Gdiplus::SolidBrush fill(to_colour(view.bar_colour));
        graphics.FillRectangle(&background, to_rect(k_progress_bar));
        Rect done = k_progress_bar;
        // A fraction of 0.25 fills the left quarter of the bar; at 0 only the background is drawn.
        done.width *= view.bar_fraction;
        if (done.width > 0)
            graphics.FillRectangle(&fill, to_rect(done));
    }

    for (std::size_t i = 0; i < view.buttons.size(); ++i) {
        if (!view.buttons[i])
            continue;
        const ButtonView& button = *view.buttons[i];
        // An empty hovered or held compares unequal to every index, so with no pointer on a button
        // none is highlighted.
        ButtonImage image =
            button_image(m_presence[i], button.enabled, pointer.hovered == i, pointer.held == i);
        const ButtonBitmaps& bitmaps = m_buttons[i];
        // The normal bitmap stands in for a missing hover or pressed one. It must exist for each
        // button in the view; m_presence tells the view's computation which buttons have it.
        Gdiplus::Bitmap* chosen = bitmaps.normal.get();
        if (image.look == Look::Hover && bitmaps.hover)
            chosen = bitmaps.hover.get();
        if (image.look == Look::Pressed && bitmaps.pressed)
            chosen = bitmaps.pressed.get();
        draw_tinted(graphics, *chosen, button.rect, image.tint);
    }
    if (view.retry)
        paint_retry(graphics, pointer);
}

// Retry has no image: a filled box with its word, in the view's colours.
void Painter::paint_retry(Gdiplus::Graphics& graphics, const Pointer& pointer) const {
    Gdiplus::SolidBrush fill(
        to_colour(retry_fill(pointer.hovered == k_retry_index, pointer.held == k_retry_index)));
    graphics.FillRectangle(&fill, to_rect(k_retry_button));
    const Gdiplus::Font& retry_font = font(k_retry_font_size);
    // The measured width centres the word: a 40-point word in a 100-point box starts 30 points in.
    // Vertically the line height is centred, not the glyphs themselves.
    float width = text_width(k_retry_text, k_retry_font_size);
    std::wstring wide = widen(k_retry_text);
    Gdiplus::SolidBrush text(to_colour(k_retry_text_colour));
    graphics.DrawString(
        wide.c_str(), static_cast<INT>(wide.size()), &retry_font,
        Gdiplus::PointF(k_retry_button.x + (k_retry_button.width - width) / 2,
                        k_retry_button.y +
                            (k_retry_button.height - k_retry_font_size * k_line_height) / 2),
        Gdiplus::StringFormat::GenericTypographic(), &text);
}

} // namespace qv::frontend::win32
