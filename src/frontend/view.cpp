/*
 * Turns the state of an update run into texts, rectangles, colours and flags for a window to draw.
 * compute_view decides what shows from one ViewInput; label, detail line and news get their places
 * separately, because that needs text widths, which come through the MeasureText passed in.
 * Wrapping and shortening work on UTF-8 bytes but cut between characters. News takes two steps:
 * layout_news wraps the text, then place_news applies a scroll position that the caller keeps and
 * moves with scroll_news. The free functions hold no state; the two cache classes remember one
 * text and its layout.
 */
#include "frontend/view.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace qv::frontend {

namespace {

// Top-left corners in the order of k_buttons, since compute_view uses one index for both; width
// and height come from the normal texture.
constexpr std::array<std::pair<float, float>, 3> k_button_positions = {
    std::pair{747.0f, 311.0f}, std::pair{747.0f, 390.0f}, std::pair{747.0f, 478.0f}};

constexpr std::string_view k_ellipsis = "\u2026";

// The length of the UTF-8 character that starts with `lead`.
std::size_t character_length(unsigned char lead) {
    // Tested from the highest lead byte down, as each range includes the ones above it: 0xE2,
    // which starts "…", gives 3. A stray continuation byte counts as 1, so callers still move
    // forward on malformed text.
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// The longest start of `word` (whole characters, at least one) that fits `width`.
std::size_t fitting_prefix(std::string_view word, float width, float size,
                           const MeasureText& measure) {
    // Needs a non-empty word. The first character is taken without measuring, so wrap's cutting
    // loop advances even where the box is narrower than one character. The min keeps a character
    // cut off at the end of the text from reaching past it.
    std::size_t fits = std::min(character_length(word[0]), word.size());
    for (std::size_t end = fits; end < word.size();) {
        std::size_t next = std::min(end + character_length(word[end]), word.size());
        if (measure(word.substr(0, next), size) > width)
            break;
        fits = end = next;
    }
    return fits;
}

// Greedy wrapping: words joined by one blank while the line fits; line breaks in the text kept.
std::vector<std::string> wrap(std::string_view text, float width, float size,
                              const MeasureText& measure) {
    std::vector<std::string> lines;
    std::size_t paragraph_start = 0;
    // With <= an empty text still gives one empty line, and "a\n" gives "a" and an empty line, so
    // the result is never empty.
    while (paragraph_start <= text.size()) {
        std::size_t paragraph_end = std::min(text.find('\n', paragraph_start), text.size());
        std::string_view paragraph = text.substr(paragraph_start, paragraph_end - paragraph_start);
        std::string line;
        std::size_t at = 0;
        while (at < paragraph.size()) {
            std::size_t word_end = std::min(paragraph.find(' ', at), paragraph.size());
            std::string_view word = paragraph.substr(at, word_end - at);
            // Steps over the blank as well; after the last word this lies past the paragraph's end
            // and stops the loop.
            at = word_end + 1;
            // Leading and repeated blanks give empty words; skipping them leaves a single blank
            // between words.
            if (word.empty())
                continue;
            std::string candidate =
                line.empty() ? std::string(word) : line + " " + std::string(word);
            if (measure(candidate, size) <= width) {
                line = std::move(candidate);
                continue;
            }
            if (!line.empty())
                lines.push_back(std::move(line));
            line.clear();
            // Cuts full-width pieces off as lines of their own; the rest becomes the current line,
            // so the words after it can still join it.
            while (measure(word, size) > width) { // a word wider than the box
                std::size_t cut = fitting_prefix(word, width, size, measure);
                lines.emplace_back(word.substr(0, cut));
                word.remove_prefix(cut);
            }
            line = std::string(word);
        }
        // Also runs for a paragraph without words, which keeps blank lines of the text as empty
        // lines.
        lines.push_back(std::move(line));
        paragraph_start = paragraph_end + 1;
    }
    return lines;
}

// Shortens the line, whole characters at a time, until it fits with "…" after it.
std::string with_ellipsis(std::string line, float width, float size, const MeasureText& measure) {
    while (!line.empty() && measure(line + std::string(k_ellipsis), size) > width) {
        // Walks back over continuation bytes (binary 10xxxxxx) to the character's first byte, so
        // the erase removes one whole character.
        std::size_t last = line.size() - 1;
        while (last > 0 && (static_cast<unsigned char>(line[last]) & 0xC0) == 0x80)
            --last;
        line.erase(last);
    }
    // Blanks left at the cut go, so that "…" follows the last word directly.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line + std::string(k_ellipsis);
}

// Two lines at size 14 are 32.76 points high, so in the 42-point box starting at y 640 the first
// line's top is at 644.62.
LabelLayout place(std::vector<std::string> lines, float size, const MeasureText& measure) {
    LabelLayout layout{size, {}};
    float line_height = size * k_line_height;
    float top = k_label_box.y + (k_label_box.height - line_height * lines.size()) / 2;
    for (std::string& text : lines) {
        // Measured before the text is moved into the layout.
        float width = measure(text, size);
        layout.lines.push_back(
            {std::move(text), k_label_box.x + (k_label_box.width - width) / 2, top});
        top += line_height;
    }
    return layout;
}

// The text cut to at most `limit` bytes at a character boundary, "…" after a cut.
std::string bounded(std::string text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    // text[end] is the first byte to be dropped. While it is a continuation byte the cut would
    // split a character, so the end moves back to that character's first byte.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.erase(end);
    return text + std::string(k_ellipsis);
}

} // namespace

// The layout depends on `measure` too, but only the text is compared: after a change of font the
// same text keeps its old layout. The reference stays valid as the cache's own member, and its
// content changes with the next different text.
const LabelLayout& LabelLayoutCache::layout(std::string_view text, const MeasureText& measure) {
    // The first test matters for an empty text, which equals the initial m_text before any layout
    // exists.
    if (!m_layout || text != m_text) {
        m_layout = layout_label(text, measure);
        m_text = std::string(text);
    }
    return *m_layout;
}

LabelLayout layout_label(std::string_view text, const MeasureText& measure) {
    std::vector<std::string> lines;
    // Tries sizes 14 down to 10 and wraps afresh for each, as smaller text breaks elsewhere. Three
    // lines need 42.12 points at size 12, just too much, but 38.61 at size 11.
    for (float size = k_label_font_size; size >= k_smallest_label_font_size; size -= 1) {
        lines = wrap(text, k_label_box.width, size, measure);
        if (lines.size() * size * k_line_height <= k_label_box.height)
            return place(std::move(lines), size, measure);
    }
    float size = k_smallest_label_font_size;
    // At size 10 a line takes 11.7 points, so 3 fit in 42. `lines` still holds the wrap at that
    // size, which had more lines than this, so the resize only drops lines and back() exists.
    auto fitting = static_cast<std::size_t>(k_label_box.height / (size * k_line_height));
    lines.resize(fitting);
    lines.back() = with_ellipsis(std::move(lines.back()), k_label_box.width, size, measure);
    return place(std::move(lines), size, measure);
}

namespace {

// Leaves the scroll bar's width and a 4-point gap free at the right even when no bar shows, so the
// wrapping doesn't depend on whether the text scrolls. The area is 382 by 215 points.
Rect news_text_area() {
    return {k_news_panel.x + k_news_padding, k_news_panel.y + k_news_padding,
            k_news_panel.width - 2 * k_news_padding - k_news_scroll_bar_width - 4,
            k_news_panel.height - 2 * k_news_padding};
}

float news_line_height() {
    return k_news_font_size * k_line_height;
}

} // namespace

// Each line's x is final, but its y counts from the text's top; place_news adds the area's
// position and subtracts the scroll. A line takes 15.21 points: 14 lines fit, and 15 give a
// max_scroll of about 13.15.
NewsLayout layout_news(std::string_view text, const MeasureText& measure) {
    NewsLayout layout;
    Rect area = news_text_area();
    float top = 0;
    for (std::string& line : wrap(text, area.width, k_news_font_size, measure)) {
        layout.lines.push_back({std::move(line), area.x, top});
        top += news_line_height();
    }
    layout.content_height = top;
    layout.max_scroll = std::max(0.0f, top - area.height);
    return layout;
}

NewsView place_news(const NewsLayout& layout, float scroll) {
    NewsView view;
    view.text_area = news_text_area();
    // A scroll kept from a longer text is brought back into range here.
    scroll = std::clamp(scroll, 0.0f, layout.max_scroll);
    for (const LabelLine& line : layout.lines) {
        float y = view.text_area.y + line.y - scroll;
        if (y + news_line_height() > view.text_area.y &&
            y < view.text_area.y + view.text_area.height)
            view.lines.push_back({line.text, line.x, y});
    }
    // A positive max_scroll also means that content_height and max_scroll can be divided by below.
    if (layout.max_scroll > 0) {
        Rect track{k_news_panel.x + k_news_panel.width - k_news_padding - k_news_scroll_bar_width,
                   view.text_area.y, k_news_scroll_bar_width, view.text_area.height};
        float shown = view.text_area.height / layout.content_height;
        // The thumb takes the share of the track that the area takes of the text: half for a text
        // twice as high. It stays at least 10 points high so that it can be seen in a long text.
        float height = std::max(track.height * shown, 2 * k_news_scroll_bar_width);
        // Scrolling moves the thumb over the track's height less its own, so it touches the
        // track's bottom exactly at max_scroll.
        float y = track.y + (track.height - height) * (scroll / layout.max_scroll);
        view.track = track;
        view.thumb = Rect{track.x, y, track.width, height};
    }
    return view;
}

// One notch moves three lines, 45.63 points; a positive one lowers the scroll, towards the top.
float scroll_news(const NewsLayout& layout, float scroll, float notches) {
    return std::clamp(scroll - notches * k_news_wheel_lines * news_line_height(), 0.0f,
                      layout.max_scroll);
}

const NewsLayout& NewsLayoutCache::layout(std::string_view text, const MeasureText& measure) {
    if (!m_layout || text != m_text) {
        m_layout = layout_news(text, measure);
        m_text = std::string(text);
    }
    return *m_layout;
}

std::string label_text(const TaskPhase& phase, const std::string& speed) {
    switch (phase.kind) {
    case TaskPhase::Kind::Idle:
        return "Ready";
    case TaskPhase::Kind::Checking:
        return "Checking for updates...";
    case TaskPhase::Kind::Updating:
        return speed.empty() ? "Downloading..." : fmt::format("Downloading... {}", speed);
    case TaskPhase::Kind::Installing:
        return speed.empty() ? "Installing..." : fmt::format("Installing... {}", speed);
    case TaskPhase::Kind::Repairing:
        return speed.empty() ? "Repairing..." : fmt::format("Repairing... {}", speed);
    case TaskPhase::Kind::Verifying:
        return "Verifying game files...";
    case TaskPhase::Kind::Ready:
        return "Game is up to date!";
    case TaskPhase::Kind::Failed:
        // Leaves the switch for the error line below it, the one text that carries the phase's
        // failure.
        break;
    }
    return fmt::format("Error: {}", phase.failure);
}

namespace {

std::string time_left(double seconds) {
    if (seconds < 90)
        return fmt::format("{} s left", std::max(1, static_cast<int>(std::ceil(seconds))));
    if (seconds < 3600)
        return fmt::format("{} min left", static_cast<int>(std::round(seconds / 60)));
    // Rounds to whole minutes before splitting off the hours, so the minutes stay below 60: 7190
    // seconds become 120 minutes, "2 h 0 min left".
    int minutes = static_cast<int>(std::round(seconds / 60));
    return fmt::format("{} h {} min left", minutes / 60, minutes % 60);
}

} // namespace

std::string detail_text(const TaskPhase& phase, float progress,
                        const update::TransferFigures& transfer, std::string_view speed) {
    // Past this test `done` is below `total`, so the time-left calculation has a positive
    // remainder.
    if (!phase.is_transfer() || transfer.total == 0 || transfer.done >= transfer.total)
        return {};
    // Comes from `progress`, not from the byte counts beside it, and is cut down, not rounded:
    // 0.999 shows as 99%.
    int percent = static_cast<int>(std::clamp(progress, 0.0f, 1.0f) * 100);
    std::string text = fmt::format("{}% \u00b7 {} of {}", percent,
                                   size_text(static_cast<double>(transfer.done), 1),
                                   size_text(static_cast<double>(transfer.total), 1));
    if (!speed.empty())
        text += fmt::format(" \u00b7 {}", speed);
    if (transfer.bytes_per_second > 0)
        text += " \u00b7 " + time_left(static_cast<double>(transfer.total - transfer.done) /
                                       transfer.bytes_per_second);
    return text;
}

LabelLine place_detail(std::string_view text, const MeasureText& measure) {
    std::string shown(text);
    if (measure(shown, k_detail_font_size) > k_detail_box.width)
        shown = with_ellipsis(std::move(shown), k_detail_box.width, k_detail_font_size, measure);
    float width = measure(shown, k_detail_font_size);
    return {std::move(shown), k_detail_box.x + (k_detail_box.width - width) / 2, k_detail_box.y};
}

// The order is the priority: a failed launch hides everything else, and a failed phase hides disk
// work that may still be set. Work with a total of 0 has no percentage and falls through to the
// download figures.
std::string second_line(const ViewInput& input, std::string_view speed) {
    if (input.launch_failure)
        return input.launch_failure->cause;
    if (input.phase.kind == TaskPhase::Kind::Failed)
        return input.phase.cause;
    if (input.work && input.work->total > 0) {
        auto percent = static_cast<int>(std::min(input.work->done, input.work->total) * 100 /
                                        input.work->total);
        return fmt::format("{}: {}%", input.work->what, percent);
    }
    return detail_text(input.phase, input.progress, input.transfer, speed);
}

namespace {

std::string shown_label(const ViewInput& input) {
    if (input.launch_failure)
        return fmt::format("Failed to launch game: {}", input.launch_failure->failure);
    // While the disk works the last download's speed says nothing.
    return label_text(input.phase, input.work ? std::string() : input.speed);
}

// Follows the same work-before-download choice as second_line, so bar and percentage describe the
// same task.
float bar_fraction(const ViewInput& input) {
    if (input.work && input.work->total > 0)
        return static_cast<float>(std::min(input.work->done, input.work->total)) /
               static_cast<float>(input.work->total);
    return std::clamp(input.progress, 0.0f, 1.0f);
}

} // namespace

View compute_view(const ViewInput& input) {
    View view;
    if (input.background) {
        // The smaller ratio shows the whole image undistorted: 698 by 965 in an area of 1050 by
        // 965 gives scale 1 and a left edge at 176.
        float scale = std::min(input.area.width / input.background->width,
                               input.area.height / input.background->height);
        float width = input.background->width * scale;
        float height = input.background->height * scale;
        view.background =
            Rect{(input.area.width - width) / 2, (input.area.height - height) / 2, width, height};
    }
    // Bar, Retry and Play go by the phase alone; a launch failure changes just the texts.
    bool failed = input.phase.kind == TaskPhase::Kind::Failed;
    view.label = bounded(shown_label(input), k_max_label_bytes);
    view.label_colour = input.background ? Colour{0, 0, 0, 255} : Colour{255, 0, 0, 255};
    view.bar_visible =
        input.phase.kind != TaskPhase::Kind::Idle && input.phase.kind != TaskPhase::Kind::Ready;
    // A failure turns the whole bar to the error colour, however far the run had come.
    view.bar_fraction = failed ? 1.0f : bar_fraction(input);
    view.bar_colour = failed ? k_bar_failed_fill : k_bar_fill;
    // No speed is passed, as the label already shows it.
    view.detail = bounded(second_line(input), k_max_label_bytes);
    view.retry = failed;
    view.news = input.news;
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

Colour retry_fill(bool hovered, bool held) {
    // Held comes first, since a held button is usually hovered too.
    if (held)
        return k_retry_pressed_fill;
    return hovered ? k_retry_hover_fill : k_retry_fill;
}

float fitted_scale(Size content, float dpi_scale, Size work_area, Size frame) {
    float fits = std::min((work_area.width - frame.width) / content.width,
                          (work_area.height - frame.height) / content.height);
    // The floor is applied last, so it also holds where the frame is larger than the work area and
    // `fits` is negative.
    return std::max(std::min(dpi_scale, fits), k_smallest_window_scale);
}

// Disabled overrides the pointer. A held button without a pressed image shows the normal one, even
// where a hover image exists.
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
