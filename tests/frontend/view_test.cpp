#include "frontend/view.hpp"

#include <gtest/gtest.h>

namespace qv::frontend {
namespace {

// Builds an input where nothing is missing, so a test need only change what it is about. The
// progress of 0.5 is the default that later tests rely on when they expect "50%". Tests that
// dereference a button without checking it depend on these three textures being set.
ViewInput all_textures(TaskPhase phase, std::string speed = "", float progress = 0.5f) {
    ViewInput input;
    input.phase = std::move(phase);
    input.speed = std::move(speed);
    input.progress = progress;
    input.background = k_background_size;
    input.buttons = {ButtonTextures{Size{167, 89}, true, true},
                     ButtonTextures{Size{243, 82}, true, true},
                     ButtonTextures{Size{153, 74}, true, true}};
    return input;
}

// A phase with no message; failures are made with TaskPhase::failed or spelled out instead.
TaskPhase at(TaskPhase::Kind kind) {
    return TaskPhase{kind, std::string()};
}

TEST(View, LabelBarAndPlayFollowThePhase) {
    using K = TaskPhase::Kind;
    struct Case {
        TaskPhase phase;
        std::string speed;
        std::string label;
        bool bar;
        bool play;
    };
    // A speed is added to the label while updating and installing, but verifying drops it even
    // when one is given. The bar is hidden only in Idle and Ready, so a failure keeps it, and Play
    // is enabled in Ready alone.
    const Case cases[] = {
        {at(K::Idle), "", "Ready", false, false},
        {at(K::Checking), "", "Checking for updates...", true, false},
        {at(K::Updating), "", "Downloading...", true, false},
        {at(K::Updating), "3.52 MB/s", "Downloading... 3.52 MB/s", true, false},
        {at(K::Installing), "3.52 MB/s", "Installing... 3.52 MB/s", true, false},
        {at(K::Repairing), "", "Repairing...", true, false},
        {at(K::Verifying), "9 MB/s", "Verifying game files...", true, false},
        {at(K::Ready), "", "Game is up to date!", false, true},
        {TaskPhase::failed("Failed to reach auth service"), "",
         "Error: Failed to reach auth service", true, false},
    };
    for (const Case& c : cases) {
        View view = compute_view(all_textures(c.phase, c.speed));
        EXPECT_EQ(view.label, c.label);
        EXPECT_EQ(view.bar_visible, c.bar) << c.label;
        // Stops the test here if the button is absent, since the next line dereferences it.
        ASSERT_TRUE(view.buttons[0]);
        EXPECT_EQ(view.buttons[0]->enabled, c.play) << c.label;
        // The other two buttons must stay usable in every phase, work and failure included.
        EXPECT_TRUE(view.buttons[1]->enabled);
        EXPECT_TRUE(view.buttons[2]->enabled);
        EXPECT_EQ(view.label_colour, (Colour{0, 0, 0, 255}));
    }
}

// What the label, the line below the bar, the bar and the buttons show for the work under way,
// a failure and a failed game start.
TEST(View, WorkFailuresAndFailedStartsAreShownWithTheirDetail) {
    using K = TaskPhase::Kind;
    constexpr std::uint64_t k_mb = 1048576;
    struct Case {
        std::string name;
        TaskPhase phase;
        std::optional<update::WorkFigures> work;
        std::optional<LaunchFailure> launch_failure;
        std::string label;
        std::string detail;
        float bar;
        Colour bar_colour;
        bool retry;
        bool play;
    };
    // All cases run with the same speed, progress of 0.25 and transfer figures, so each row shows
    // which of them its phase ignores. In "merge" the work figures replace all three: 45 of 100
    // gives 45% and a bar of 0.45. In "merge done" 120 of 100 is held at 100%. A failure fills the
    // bar whatever the progress was.
    const Case cases[] = {
        {"download",
         at(K::Updating),
         {},
         {},
         "Downloading... 16.41 MB/s",
         "25% \u00b7 1.0 MB of 4.0 MB \u00b7 1 s left",
         0.25f,
         k_bar_fill,
         false,
         false},
        // The rebuild of an archive: its own progress, no stale speed.
        {"merge",
         at(K::Updating),
         update::WorkFigures{"Updating data.grf", 45, 100},
         {},
         "Downloading...",
         "Updating data.grf: 45%",
         0.45f,
         k_bar_fill,
         false,
         false},
        {"merge done",
         at(K::Updating),
         update::WorkFigures{"Updating data.grf", 120, 100},
         {},
         "Downloading...",
         "Updating data.grf: 100%",
         1.0f,
         k_bar_fill,
         false,
         false},
        {"failure with a cause",
         TaskPhase::failed("Failed to replace executable", "Access denied"),
         {},
         {},
         "Error: Failed to replace executable",
         "Access denied",
         1.0f, // the whole bar
         k_bar_failed_fill,
         true,
         false},
        {"failure without one",
         TaskPhase::failed("Failed to reach auth service"),
         {},
         {},
         "Error: Failed to reach auth service",
         "",
         1.0f, // the whole bar
         k_bar_failed_fill,
         true,
         false},
        // A failed start keeps Play for another try and shows why.
        {"failed start",
         at(K::Ready),
         {},
         LaunchFailure{"Game executable not found: Game.exe", "No such file or directory"},
         "Failed to launch game: Game executable not found: Game.exe",
         "No such file or directory",
         0.25f,
         k_bar_fill,
         false,
         true},
    };
    for (const Case& c : cases) {
        ViewInput input = all_textures(c.phase, "16.41 MB/s", 0.25f);
        // Bytes done, bytes in total and bytes per second: 3 MB remain at 3 MB/s, which gives the
        // "1 s left" of the first case.
        input.transfer = {k_mb, 4 * k_mb, static_cast<double>(3 * k_mb)};
        input.work = c.work;
        input.launch_failure = c.launch_failure;
        View view = compute_view(input);
        EXPECT_EQ(view.label, c.label) << c.name;
        EXPECT_EQ(view.detail, c.detail) << c.name;
        EXPECT_FLOAT_EQ(view.bar_fraction, c.bar) << c.name;
        EXPECT_EQ(view.bar_colour, c.bar_colour) << c.name;
        EXPECT_EQ(view.retry, c.retry) << c.name;
        EXPECT_EQ(view.buttons[0]->enabled, c.play) << c.name;
    }
}

TEST(View, RetrySitsBesideExitInsideTheBackdropOverNothingElse) {
    View view = compute_view(all_textures(TaskPhase::failed("x")));
    const Rect& exit = view.buttons[2]->rect;
    // Left of Exit, a gap between them, on Exit's middle line.
    EXPECT_LT(k_retry_button.x + k_retry_button.width, exit.x);
    // Exit covers y 478 to 552, so both middle lines must lie at 515.
    EXPECT_FLOAT_EQ(k_retry_button.y + k_retry_button.height / 2, exit.y + exit.height / 2);
    EXPECT_GE(k_retry_button.x, view.background->x);
    EXPECT_LE(k_retry_button.x + k_retry_button.width, view.background->x + view.background->width);
    // The comparisons are strict, so rectangles that merely share an edge do not count as
    // overlapping.
    auto overlaps = [](const Rect& a, const Rect& b) {
        return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
               b.y < a.y + a.height;
    };
    for (const auto& button : view.buttons)
        EXPECT_FALSE(overlaps(k_retry_button, button->rect));
    for (const Rect& part : {k_label_box, k_progress_bar, k_detail_box})
        EXPECT_FALSE(overlaps(k_retry_button, part));
    // Changing either flag has to change the fill, or the user would see no answer to the pointer.
    EXPECT_NE(retry_fill(true, false), retry_fill(false, false));
    EXPECT_NE(retry_fill(true, true), retry_fill(true, false));
}

TEST(DetailText, TellsPercentBytesAndTimeLeftDuringADownloadOnly) {
    using update::TransferFigures;
    constexpr std::uint64_t k_mb = 1048576;
    struct Case {
        TaskPhase::Kind phase;
        float progress;
        TransferFigures transfer;
        std::string text;
    };
    // Seconds are rounded up: 16.67 MB at 2 MB/s take 8.33 s and read "9 s left". Longer times
    // drop the remainder: 500 s read "8 min", and 8000 s read "2 h 13 min" with 20 s left out. A
    // percentage of 42.5 reads 42. At a speed of 0 the time is omitted, as there is nothing to
    // divide by. Finished transfers and phases that do not download give an empty line.
    const Case cases[] = {
        {TaskPhase::Kind::Updating,
         0.425f,
         {12 * k_mb + k_mb / 3, 29 * k_mb, 2.0 * k_mb},
         "42% \u00b7 12.3 MB of 29.0 MB \u00b7 9 s left"},
        {TaskPhase::Kind::Updating, 0.1f, {k_mb, 10 * k_mb, 0}, "10% \u00b7 1.0 MB of 10.0 MB"},
        {TaskPhase::Kind::Updating,
         0.5f,
         {50 * k_mb, 100 * k_mb, 0.1 * k_mb},
         "50% \u00b7 50.0 MB of 100.0 MB \u00b7 8 min left"},
        {TaskPhase::Kind::Updating,
         0.0f,
         {0, 4000 * k_mb, 0.5 * k_mb},
         "0% \u00b7 0.0 MB of 4000.0 MB \u00b7 2 h 13 min left"},
        {TaskPhase::Kind::Updating, 1.0f, {10, 10, 5.0}, ""}, // the download is done
        {TaskPhase::Kind::Updating, 0.0f, {0, 0, 0}, ""},     // nothing reported yet
        {TaskPhase::Kind::Repairing,
         0.5f,
         {5 * k_mb, 10 * k_mb, 0},
         "50% \u00b7 5.0 MB of 10.0 MB"},
        {TaskPhase::Kind::Installing,
         0.5f,
         {5 * k_mb, 10 * k_mb, 0},
         "50% \u00b7 5.0 MB of 10.0 MB"},
        {TaskPhase::Kind::Verifying, 0.5f, {5, 10, 5.0}, ""}, // not downloading
        {TaskPhase::Kind::Failed, 0.5f, {5, 10, 5.0}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail_text({c.phase, {}}, c.progress, c.transfer), c.text) << c.text;
    ViewInput input = all_textures(at(TaskPhase::Kind::Updating));
    input.transfer = {k_mb, 10 * k_mb, 0};
    // The percentage comes from the progress, not from the bytes: 1 MB of 10 MB still reads "50%",
    // because all_textures sets 0.5.
    EXPECT_EQ(compute_view(input).detail, "50% \u00b7 1.0 MB of 10.0 MB");
    // Here each character is as wide as the font size, so "abc" measures three times that size,
    // and half of the remaining width goes to its left.
    LabelLine line = place_detail("abc", [](std::string_view text, float size) {
        return static_cast<float>(text.size()) * size;
    });
    EXPECT_EQ(line.x, k_detail_box.x + (k_detail_box.width - 3 * k_detail_font_size) / 2);
    EXPECT_EQ(line.y, k_detail_box.y);
    // Terminal mode adds the speed before the time left.
    EXPECT_EQ(detail_text({TaskPhase::Kind::Updating, {}}, 0.5f, {5 * k_mb, 10 * k_mb, 1.0 * k_mb},
                          "1.00 MB/s"),
              "50% \u00b7 5.0 MB of 10.0 MB \u00b7 1.00 MB/s \u00b7 5 s left");
    // A line wider than its box is cut with "…".
    LabelLine cut = place_detail(std::string(100, 'a'), [](std::string_view text, float size) {
        return static_cast<float>(text.size()) * size / 2;
    });
    EXPECT_TRUE(cut.text.ends_with("\u2026")) << cut.text;
    // The ellipsis takes three bytes in UTF-8 but is one character, so 2 is subtracted to count it
    // once.
    EXPECT_LE(static_cast<float>(cut.text.size() - 2) * k_detail_font_size / 2, k_detail_box.width);
}

TEST(View, LayoutMatchesTheWindow) {
    // A progress of 1.7 lies outside the range on purpose: the bar must stop at 1, and further
    // down -1 must give 0.
    View view = compute_view(all_textures({TaskPhase::Kind::Checking, {}}, "", 1.7f));
    EXPECT_EQ(view.background, (Rect{176, 0, 698, 965}));
    // Width and height are those of the texture set in all_textures; only the position comes from
    // the layout. The first two rectangles overlap by 10 units, as the first ends at y 400 and the
    // second starts at 390.
    EXPECT_EQ(view.buttons[0]->rect, (Rect{747, 311, 167, 89}));
    EXPECT_EQ(view.buttons[1]->rect, (Rect{747, 390, 243, 82}));
    EXPECT_EQ(view.buttons[2]->rect, (Rect{747, 478, 153, 74}));
    EXPECT_EQ(view.bar_fraction, 1.0f);
    EXPECT_EQ(compute_view(all_textures({TaskPhase::Kind::Checking, {}}, "", -1)).bar_fraction,
              0.0f);
}

// Removing the background also changes the label's colour from {0, 0, 0, 255}. A button without
// its normal texture is left out even though its other two looks remain, and the third button
// keeps its index, so the positions in the array stay fixed.
TEST(View, MissingTexturesChangeWhatIsShown) {
    ViewInput input = all_textures({TaskPhase::Kind::Checking, {}});
    input.background.reset();
    input.buttons[1].normal.reset();
    View view = compute_view(input);
    EXPECT_FALSE(view.background);
    EXPECT_EQ(view.label_colour, (Colour{255, 0, 0, 255}));
    EXPECT_FALSE(view.buttons[1]);
    EXPECT_TRUE(view.buttons[2]);
}

// A font where every character is half as wide as the font size (7 points at 14: 42 characters
// fill the 296-point box), counting UTF-8 characters, not bytes.
float half_em(std::string_view text, float size) {
    float characters = 0;
    for (char c : text)
        characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return characters * size / 2;
}

std::vector<std::string> texts(const LabelLayout& layout) {
    std::vector<std::string> lines;
    for (const LabelLine& line : layout.lines)
        lines.push_back(line.text);
    return lines;
}

TEST(LabelLayout, WrapsCentresAndShrinksToStayInsideItsBox) {
    LabelLayout short_text = layout_label("Game is up to date!", half_em);
    EXPECT_EQ(short_text.font_size, 14);
    ASSERT_EQ(texts(short_text), std::vector<std::string>{"Game is up to date!"});
    // 19 characters of 7 points make 133, so the text starts (296 - 133) / 2 = 81.5 to the right
    // of the box's left edge at 385.
    EXPECT_FLOAT_EQ(short_text.lines[0].x, 385 + (296 - 19 * 7) / 2.0f);
    EXPECT_FLOAT_EQ(short_text.lines[0].y, 640 + (42 - 14 * k_line_height) / 2);

    // The connection failure: three lines at 14 and 13 points are taller than the box; at 12 it
    // takes two lines.
    LabelLayout failure = layout_label("Error: Failed to connect to server. Please check your "
                                       "internet connection and firewall settings.",
                                       half_em);
    // At 12 points a character is 6 wide and 49 fit on a line: the first line ends after "check"
    // with 48 characters, and the other 47 fill the second. At 13 points only 45 fit, which pushes
    // "settings." onto a third line.
    EXPECT_EQ(failure.font_size, 12);
    EXPECT_EQ(failure.lines.size(), 2u);
    for (const LabelLine& line : failure.lines) {
        float width = half_em(line.text, failure.font_size);
        EXPECT_LE(width, 296) << line.text;
        EXPECT_NEAR(line.x - 385, (296 - width) / 2, 0.01) << line.text; // centred
        EXPECT_GE(line.y, 640);
        // The box ends at 640 + 42 = 682; the extra 0.01 allows for float rounding.
        EXPECT_LE(line.y + failure.font_size * k_line_height, 682.01);
    }
    // Joining the lines with single blanks must restore the message, which shows that no word was
    // lost or split when wrapping.
    std::string joined;
    for (const std::string& line : texts(failure))
        joined += (joined.empty() ? "" : " ") + line;
    EXPECT_EQ(joined, "Error: Failed to connect to server. Please check your internet "
                      "connection and firewall settings.");
}

TEST(LabelLayout, BreaksLongWordsAndEndsWhatCannotFitWithAnEllipsis) {
    // A path without blanks is broken between characters, never inside one.
    std::string path = "Error: " + std::string(50, 'a') + "\u00e9" + std::string(30, 'b');
    LabelLayout broken = layout_label(path, half_em);
    for (const LabelLine& line : broken.lines)
        EXPECT_LE(half_em(line.text, broken.font_size), 296) << line.text;
    std::string joined;
    for (const std::string& line : texts(broken))
        joined += line;
    // The blank after "Error:" is missing because the line breaks there and the blank goes with
    // the break. Pieces of the long word are joined without anything between them, so a lost or
    // doubled character would show.
    EXPECT_EQ(joined, "Error:" + std::string(50, 'a') + "\u00e9" + std::string(30, 'b'));

    LabelLayout endless = layout_label(std::string(2000, 'x') + " end", half_em);
    EXPECT_EQ(endless.font_size, k_smallest_label_font_size);
    // Shrinking stops at the smallest size; what does not fit on three lines there is dropped, and
    // the ellipsis must itself fit within the last line's width.
    ASSERT_EQ(endless.lines.size(), 3u);
    EXPECT_TRUE(endless.lines.back().text.ends_with("\u2026"));
    for (const LabelLine& line : endless.lines)
        EXPECT_LE(half_em(line.text, endless.font_size), 296) << line.text;

    // A newline forces a break even where both words would fit on one line.
    EXPECT_EQ(texts(layout_label("two\nlines", half_em)),
              (std::vector<std::string>{"two", "lines"}));
}

TEST(LabelLayout, AFailureOfMegabytesReachesTheLabelShortenedAndIsLaidOutOncePerChange) {
    // An unterminated string in a manifest quotes the rest of it: one word of 5 MB.
    std::string failure = std::string(5 << 20, 'x');
    View view = compute_view(all_textures({TaskPhase::Kind::Failed, failure}));
    // The limit applies to the text before the ellipsis, whose bytes come on top, so the label
    // stays small enough to be measured however long the failure is.
    EXPECT_LE(view.label.size(), k_max_label_bytes + std::string("\u2026").size());
    EXPECT_TRUE(view.label.starts_with("Error: xxx"));
    EXPECT_TRUE(view.label.ends_with("\u2026"));
    // Cut at a character, never inside one.
    std::string hangul;
    for (int i = 0; i < 200; ++i)
        hangul += "\uac00";
    View cut = compute_view(all_textures({TaskPhase::Kind::Failed, hangul}));
    std::string kept = cut.label.substr(0, cut.label.size() - std::string("\u2026").size());
    EXPECT_EQ((kept.size() - std::string("Error: ").size()) % 3, 0u) << kept.size();

    int measured = 0;
    // Counts the calls to the measuring function, which reveals whether the cache did a layout or
    // reused the last one.
    MeasureText counting = [&](std::string_view text, float size) {
        ++measured;
        return half_em(text, size);
    };
    LabelLayoutCache cache;
    const LabelLayout& first = cache.layout(view.label, counting);
    EXPECT_FALSE(first.lines.empty());
    int per_layout = measured;
    EXPECT_GT(per_layout, 0);
    for (int frame = 0; frame < 10; ++frame)
        cache.layout(view.label, counting);
    EXPECT_EQ(measured, per_layout) << "the same text is not laid out again";
    // A different text must not get the cached lines, and the growing count below shows that it
    // was measured.
    EXPECT_EQ(texts(cache.layout("Ready", counting)), (std::vector<std::string>{"Ready"}));
    EXPECT_GT(measured, per_layout);
}

bool overlap(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// Shared edges count as inside, unlike in overlap. The scroll thumb needs this, as it lies flush
// with the end of its track at either limit.
bool inside(const Rect& inner, const Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

TEST(NewsPanel, SitsInsideTheBackdropAboveTheLabelOverNothingOfTheWindow) {
    // A failed phase is used because Retry is shown then, and the panel has to keep clear of that
    // button too.
    View view = compute_view(all_textures(TaskPhase::failed("x")));
    ASSERT_TRUE(view.background);
    EXPECT_TRUE(inside(k_news_panel, *view.background));
    EXPECT_LE(k_news_panel.y + k_news_panel.height, k_label_box.y);
    for (const auto& button : view.buttons)
        EXPECT_FALSE(overlap(k_news_panel, button->rect)) << static_cast<int>(button->button);
    for (const Rect& part : {k_label_box, k_progress_bar, k_detail_box, k_retry_button})
        EXPECT_FALSE(overlap(k_news_panel, part)) << part.x << "," << part.y;
}

TEST(NewsPanel, ShowsAShortTextWholeAndScrollsALongOneInsideThePanel) {
    ViewInput input = all_textures(at(TaskPhase::Kind::Ready));
    input.news = "Patch day";
    EXPECT_EQ(compute_view(input).news, "Patch day");

    NewsLayout short_news = layout_news("Patch day\n\nNew maps", half_em);
    // The empty line between the paragraphs keeps its place, which makes three lines out of two
    // paragraphs.
    EXPECT_EQ(short_news.lines.size(), 3u);
    EXPECT_EQ(short_news.max_scroll, 0);
    // An offset of 50 lies beyond the maximum of 0; all lines must still be shown, so placing
    // cannot scroll a short text out of sight.
    NewsView still = place_news(short_news, 50);
    EXPECT_EQ(still.lines.size(), 3u);
    EXPECT_FALSE(still.thumb) << "no scroll bar when the text fits";

    std::string long_text;
    for (int i = 0; i < 60; ++i)
        long_text += "Line " + std::to_string(i) +
                     " of the release notes, long enough to wrap "
                     "once inside the panel\n";
    NewsLayout news = layout_news(long_text, half_em);
    ASSERT_GT(news.max_scroll, 0);
    for (const LabelLine& line : news.lines)
        EXPECT_LE(half_em(line.text, k_news_font_size), place_news(news, 0).text_area.width)
            << line.text;

    // The start, the middle and the end of the range, as mistakes in placing lines or thumb tend
    // to show at the limits.
    for (float scroll : {0.0f, news.max_scroll / 2, news.max_scroll}) {
        NewsView shown = place_news(news, scroll);
        EXPECT_TRUE(inside(shown.text_area, k_news_panel));
        ASSERT_TRUE(shown.track && shown.thumb);
        EXPECT_TRUE(inside(*shown.track, k_news_panel));
        EXPECT_TRUE(inside(*shown.thumb, *shown.track));
        EXPECT_FALSE(overlap(*shown.track, shown.text_area));
        ASSERT_FALSE(shown.lines.empty());
        // Only lines that touch the visible area are returned. The loop below accepts a line cut
        // by the upper or lower edge but none wholly outside, so drawing has to clip to text_area.
        EXPECT_LT(shown.lines.size(), news.lines.size());
        for (const LabelLine& line : shown.lines) {
            EXPECT_LT(line.y, shown.text_area.y + shown.text_area.height);
            EXPECT_GT(line.y + k_news_font_size * k_line_height, shown.text_area.y);
        }
    }
    EXPECT_EQ(place_news(news, 0).lines.front().text, news.lines.front().text);
    EXPECT_EQ(place_news(news, news.max_scroll).lines.back().text, news.lines.back().text);
    NewsView top = place_news(news, 0), bottom = place_news(news, news.max_scroll);
    // The thumb must reach both ends of its track exactly, so that its position tells the reader
    // whether more text follows.
    EXPECT_FLOAT_EQ(top.thumb->y, top.track->y);
    EXPECT_FLOAT_EQ(bottom.thumb->y + bottom.thumb->height, bottom.track->y + bottom.track->height);

    // The wheel: down moves the text up, and neither way leaves the text.
    float scrolled = scroll_news(news, 0, -1);
    EXPECT_GT(scrolled, 0);
    EXPECT_EQ(scroll_news(news, scrolled, 1), 0);
    EXPECT_EQ(scroll_news(news, 0, 1), 0);
    EXPECT_EQ(scroll_news(news, news.max_scroll, -5), news.max_scroll);
}

TEST(View, TheWindowShrinksUniformlyToFitTheWorkArea) {
    struct Case {
        const char* what;
        float dpi_scale;
        Size work_area;
        Size frame;
        float expected;
    };
    // The scale is the smallest of the monitor's scale and the two ratios of free space to window
    // size, 1050 by 965, after the frame is taken off. At 144 dpi 1550 / 965 is 1.61, so 1.5
    // stands; at 1920 x 1080 the height gives 1.08 and wins over 1.5. In the last case the frame
    // is larger than the work area, and the lower bound replaces a negative result.
    const Case cases[] = {
        {"a large screen: the monitor's scale", 1.0f, {1920, 1160}, {}, 1.0f},
        {"at 144 dpi on a tall screen", 1.5f, {2560, 1550}, {}, 1.5f},
        {"1366 x 768 with a taskbar", 1.0f, {1366, 728}, {}, 728.0f / 965},
        {"1920 x 1080 at 150%: the height decides", 1.5f, {1920, 1040}, {}, 1040.0f / 965},
        {"a frame takes its share", 1.0f, {1280, 800}, {16, 39}, (800.0f - 39) / 965},
        {"a narrow screen: the width decides", 1.0f, {800, 1200}, {}, 800.0f / 1050},
        {"nothing left", 1.0f, {10, 10}, {20, 20}, k_smallest_window_scale},
    };
    for (const Case& c : cases) {
        float scale = fitted_scale(k_window_size, c.dpi_scale, c.work_area, c.frame);
        EXPECT_FLOAT_EQ(scale, c.expected) << c.what;
        // At the lower bound the window may be larger than the work area, so the fit is checked
        // only above it.
        if (c.expected > k_smallest_window_scale) {
            EXPECT_LE(k_window_size.width * scale + c.frame.width, c.work_area.width + 0.01f)
                << c.what;
            EXPECT_LE(k_window_size.height * scale + c.frame.height, c.work_area.height + 0.01f)
                << c.what;
        }
    }
}

TEST(ButtonImage, ChoosesTheLookFromThePointer) {
    ButtonTextures full{Size{1, 1}, true, true};
    ButtonTextures only_normal{Size{1, 1}, false, false};
    struct Case {
        ButtonTextures textures;
        bool enabled, hovered, held;
        Look look;
        Colour tint;
    };
    // A look whose texture is missing falls back to Normal, so a button with one image still draws
    // while hovered or held. A disabled button ignores the pointer altogether and differs only by
    // its tint.
    const Case cases[] = {
        {full, true, false, false, Look::Normal, k_white},
        {full, true, true, false, Look::Hover, k_white},
        {full, true, true, true, Look::Pressed, k_white},
        {only_normal, true, true, false, Look::Normal, k_white},
        {only_normal, true, true, true, Look::Normal, k_white},
        {full, false, true, true, Look::Normal, k_disabled_tint},
    };
    for (const Case& c : cases) {
        ButtonImage image = button_image(c.textures, c.enabled, c.hovered, c.held);
        EXPECT_EQ(image.look, c.look);
        EXPECT_EQ(image.tint, c.tint);
    }
}

} // namespace
} // namespace qv::frontend
