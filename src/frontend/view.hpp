#pragma once

#include "update/progress.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::frontend {

using update::TaskPhase;

// What the window shows, decided without any toolkit: the drawing code only executes this.
// Coordinates are logical points from the content area's top-left corner.

struct Size {
    float width = 0;
    float height = 0;
};

struct Rect {
    float x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Colour&, const Colour&) = default;
};

inline constexpr Size k_window_size{1050, 965};
inline constexpr Size k_background_size{698, 965};
inline constexpr Rect k_label_box{385, 640, 296, 42};
inline constexpr Rect k_progress_bar{385, 690, 296, 10};
// The line below the bar during a download: percentage, bytes done of all, time left.
inline constexpr Rect k_detail_box{385, 703, 296, 14};
inline constexpr float k_detail_font_size = 11;
inline constexpr float k_label_font_size = 14;
inline constexpr float k_smallest_label_font_size = 10;
inline constexpr float k_line_height = 1.17f; // of the font size, DejaVu Sans's own spacing
inline constexpr Colour k_clear_colour{12, 12, 12, 180};
inline constexpr Colour k_white{255, 255, 255, 255};
inline constexpr Colour k_disabled_tint{128, 128, 128, 128};
inline constexpr Colour k_bar_fill{230, 179, 0, 255};
inline constexpr Colour k_bar_failed_fill{200, 40, 40, 255};
// Retry, drawn without an image beside Exit (to its left, on Exit's middle line), over the
// backdrop's empty sky: after a failure it runs the update sequence again.
inline constexpr Rect k_retry_button{617, 495, 120, 40};
inline constexpr std::string_view k_retry_text = "Retry";
inline constexpr float k_retry_font_size = 16;
inline constexpr Colour k_retry_fill{221, 218, 207, 255};
inline constexpr Colour k_retry_hover_fill{245, 243, 236, 255};
inline constexpr Colour k_retry_pressed_fill{190, 186, 172, 255};
inline constexpr Colour k_retry_text_colour{20, 24, 40, 255};

// The manifest's news, in a panel of its own on the backdrop's empty sky below the title: above
// the label box, left of the buttons and above Retry, so that none of them moves. A text longer
// than the panel scrolls with the mouse wheel, a scroll bar at the panel's right edge.
inline constexpr Rect k_news_panel{326, 250, 411, 235}; // its right edge is Retry's
inline constexpr float k_news_padding = 10;
inline constexpr float k_news_font_size = 13;
inline constexpr float k_news_scroll_bar_width = 5;
inline constexpr float k_news_wheel_lines = 3; // lines one wheel notch scrolls
inline constexpr Colour k_news_fill{6, 12, 30, 185};
inline constexpr Colour k_news_border{221, 218, 207, 110};
inline constexpr Colour k_news_text_colour{232, 228, 216, 255};
inline constexpr Colour k_news_track{255, 255, 255, 28};
inline constexpr Colour k_news_thumb{221, 218, 207, 210};

enum class Button { Play, Website, Exit };
inline constexpr std::array<Button, 3> k_buttons = {Button::Play, Button::Website, Button::Exit};

// The textures one button has: the normal image's size when present, and the other two looks.
struct ButtonTextures {
    std::optional<Size> normal;
    bool hover = false;
    bool pressed = false;
};

enum class Look { Normal, Hover, Pressed };

struct ButtonView {
    Button button;
    Rect rect;
    bool enabled = false;
};

struct View {
    std::optional<Rect> background;
    std::string label;
    Colour label_colour;
    bool bar_visible = false;
    float bar_fraction = 0;
    Colour bar_colour = k_bar_fill;
    std::string detail;                               // empty: no line below the bar
    std::array<std::optional<ButtonView>, 3> buttons; // absent: no normal texture, no button
    bool retry = false;                               // Retry shown at k_retry_button
    std::string news;                                 // empty: no news panel
};

// A game start that failed: shown with its cause while Play stays enabled for another try.
struct LaunchFailure {
    std::string failure;
    std::string cause;
};

struct ViewInput {
    TaskPhase phase;
    float progress = 0;
    std::string speed;
    update::TransferFigures transfer;
    std::optional<update::WorkFigures> work;
    std::optional<LaunchFailure> launch_failure;
    std::optional<Size> background; // the backdrop texture's size, when it exists
    Size area = k_window_size;
    std::array<ButtonTextures, 3> buttons;
    std::string news; // the manifest's news, checked plain text
};

std::string label_text(const TaskPhase& phase, const std::string& speed);

// What the line below the bar says while files download: "42% · 12.3 MB of 29.1 MB · 8 s
// left" (the time once a rate is known); empty in any other phase or before a download reports.
// With `speed` (terminal mode, which has no label to show it in) it stands before the time.
std::string detail_text(const TaskPhase& phase, float progress,
                        const update::TransferFigures& transfer, std::string_view speed = {});

// The line below the bar: the disk work's "Updating data.grf: 45%" while it runs, a failure's
// cause, else the download's detail_text.
std::string second_line(const ViewInput& input, std::string_view speed = {});

// The fill of Retry given what the pointer does to it.
Colour retry_fill(bool hovered, bool held);

// The width in points of a text drawn at a font size, as the front end's font measures it.
using MeasureText = std::function<float(std::string_view text, float font_size)>;

struct LabelLine {
    std::string text;
    float x = 0, y = 0; // top-left corner
};

struct LabelLayout {
    float font_size = k_label_font_size;
    std::vector<LabelLine> lines;
};

// The label inside its box: wrapped at the box width between words (a word wider than the box
// between characters), each line centred, the block centred vertically. A text too long for the
// box at the normal size gets a smaller one, down to k_smallest_label_font_size; what still does
// not fit ends with "…" (the whole text is in the log).
LabelLayout layout_label(std::string_view text, const MeasureText& measure);

// The detail line, centred in k_detail_box at k_detail_font_size; one too wide for the box ends
// with "…" (the whole text is in the log).
LabelLine place_detail(std::string_view text, const MeasureText& measure);

// The label's layout, made again only when its text changes: the front ends draw every frame,
// and a layout measures the text many times.
class LabelLayoutCache {
public:
    const LabelLayout& layout(std::string_view text, const MeasureText& measure);

private:
    std::string m_text;
    std::optional<LabelLayout> m_layout;
};

// The news wrapped to the panel's text width, once: every line at its place with the text
// scrolled to its top.
struct NewsLayout {
    std::vector<LabelLine> lines;
    float content_height = 0;
    float max_scroll = 0; // 0: the whole text fits, no scroll bar
};
NewsLayout layout_news(std::string_view text, const MeasureText& measure);

// The panel as drawn with the text scrolled down by `scroll` points: the lines that show at
// least in part (the front end clips them to `text_area`), and the scroll bar when the text is
// longer than the panel.
struct NewsView {
    Rect panel = k_news_panel;
    Rect text_area;
    std::vector<LabelLine> lines;
    std::optional<Rect> track;
    std::optional<Rect> thumb;
};
NewsView place_news(const NewsLayout& layout, float scroll);

// The scroll after `notches` turns of the wheel (positive: towards the text's top), kept within
// the text.
float scroll_news(const NewsLayout& layout, float scroll, float notches);

// The news layout, made again only when the text changes.
class NewsLayoutCache {
public:
    const NewsLayout& layout(std::string_view text, const MeasureText& measure);

private:
    std::string m_text;
    std::optional<NewsLayout> m_layout;
};

// At most this many bytes of a status reach the label (a failure may quote a server's whole
// reply); the rest is replaced by "…" and stays in the log.
inline constexpr std::size_t k_max_label_bytes = 300;

// The view of `input`; its label is at most k_max_label_bytes long, and "…" ends a shortened
// one.
View compute_view(const ViewInput& input);

// The scale a window draws its content at: the monitor's (`dpi_scale`), or less where a window of
// that scale would not fit the monitor's work area (`frame`: what a window frame adds around
// the content), so that the whole content shrinks uniformly and stays on screen; the layout
// stays in logical points. Never below k_smallest_window_scale.
inline constexpr float k_smallest_window_scale = 0.25f;
float fitted_scale(Size content, float dpi_scale, Size work_area, Size frame = {});

struct ButtonImage {
    Look look;
    Colour tint;
};

// The image and tint of a button given what the pointer does to it; a missing hover or pressed
// image falls back to the normal one.
ButtonImage button_image(const ButtonTextures& textures, bool enabled, bool hovered, bool held);

} // namespace qv::frontend
