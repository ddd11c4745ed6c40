#include "frontend/view.hpp"

#include <gtest/gtest.h>

namespace qv::frontend {
namespace {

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
    const Case cases[] = {
        {at(K::Idle), "", "Ready", false, false},
        {at(K::Checking), "", "Checking for updates...", true, false},
        {at(K::Updating), "", "Downloading...", true, false},
        {at(K::Updating), "3.52 MB/s", "Downloading... 3.52 MB/s", true, false},
        {at(K::Verifying), "9 MB/s", "Verifying game files...", true, false},
        {at(K::Ready), "", "Game is up to date!", false, true},
        {TaskPhase::failed("Failed to reach auth service"), "",
         "Error: Failed to reach auth service", true, false},
    };
    for (const Case& c : cases) {
        View view = compute_view(all_textures(c.phase, c.speed));
        EXPECT_EQ(view.label, c.label);
        EXPECT_EQ(view.bar_visible, c.bar) << c.label;
        ASSERT_TRUE(view.buttons[0]);
        EXPECT_EQ(view.buttons[0]->enabled, c.play) << c.label;
        EXPECT_TRUE(view.buttons[1]->enabled);
        EXPECT_TRUE(view.buttons[2]->enabled);
        EXPECT_EQ(view.label_colour, (Colour{0, 0, 0, 255}));
    }
}

TEST(View, LayoutMatchesTheWindow) {
    View view = compute_view(all_textures({TaskPhase::Kind::Checking, {}}, "", 1.7f));
    EXPECT_EQ(view.background, (Rect{176, 0, 698, 965}));
    EXPECT_EQ(view.buttons[0]->rect, (Rect{747, 311, 167, 89}));
    EXPECT_EQ(view.buttons[1]->rect, (Rect{747, 390, 243, 82}));
    EXPECT_EQ(view.buttons[2]->rect, (Rect{747, 478, 153, 74}));
    EXPECT_EQ(view.bar_fraction, 1.0f);
    EXPECT_EQ(compute_view(all_textures({TaskPhase::Kind::Checking, {}}, "", -1)).bar_fraction,
              0.0f);
}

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

TEST(ButtonImage, ChoosesTheLookFromThePointer) {
    ButtonTextures full{Size{1, 1}, true, true};
    ButtonTextures only_normal{Size{1, 1}, false, false};
    struct Case {
        ButtonTextures textures;
        bool enabled, hovered, held;
        Look look;
        Colour tint;
    };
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
