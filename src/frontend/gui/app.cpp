#include "frontend/gui/app.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "launch/launcher.hpp"
#include "platform/process.hpp"
#include "update/self_update.hpp"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <imgui.h>
#include <system_error>
#include <thread>

namespace qv::frontend::gui {

namespace {

ImU32 colour(Colour c) {
    return IM_COL32(c.r, c.g, c.b, c.a);
}

ImVec2 top_left(const Rect& r) {
    return {r.x, r.y};
}
ImVec2 bottom_right(const Rect& r) {
    return {r.x + r.width, r.y + r.height};
}

void log_cleanup() {
    auto outcome = update::cleanup_old_patcher();
    if (!outcome)
        return;
    if (outcome->error)
        QV_LOG_WARN(k_app_target, "Failed to clean up old patcher executable: {}", *outcome->error);
    else
        QV_LOG_INFO(k_app_target, "Cleaned up old patcher executable: {}",
                    path_text(outcome->path));
}

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace

PatcherApp::PatcherApp(GLFWwindow* window) : m_window(window) {
    ImGui::StyleColorsDark();
    log_cleanup();
    m_session = make_session();
    m_session.progress->set_status("Initializing...");
    // The window sleeps until something happens: each change of what it shows wakes it.
    m_session.progress->observe([](const update::ProgressSnapshot&) { glfwPostEmptyEvent(); });
    m_textures = load_textures();
}

PatcherApp::~PatcherApp() {
    m_session.progress->observe(nullptr); // the background task may outlive this window
    release_textures(m_textures);
}

void PatcherApp::start_background_task() {
    m_started = true;
    m_session.progress->set_phase_and_status({TaskPhase::Kind::Checking, {}},
                                             "Checking for updates...");
    try {
        // Detached: the window sees its outcome only through the shared records.
        std::thread([session = m_session] {
            run_update_sequence(session, FrontEnd::Window);
        }).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "Cannot start the background task: %s\n", error.what());
        exit_now(101);
    }
}

void PatcherApp::launch_from_gui() {
    auto launched = launch::launch_game(m_session.config);
    if (launched)
        glfwSetWindowShouldClose(m_window, GLFW_TRUE);
    else
        QV_LOG_ERROR(k_app_target, "Failed to launch game: {}", launched.error());
}

void PatcherApp::update() {
    if (!m_started)
        start_background_task();
    update::ProgressSnapshot shown = m_session.progress->snapshot();
    if (shown.phase.kind == TaskPhase::Kind::Ready && !m_launched) {
        m_launched = true;
        launch_from_gui();
        return;
    }
    draw(shown.phase, shown.progress, shown.speed);
}

void PatcherApp::drag_window() {
    // The borderless window moves with the pointer while the backdrop is dragged.
    if (ImGui::IsItemActivated())
        glfwGetCursorPos(m_window, &m_drag_x, &m_drag_y);
    if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
        double x = 0, y = 0;
        int window_x = 0, window_y = 0;
        glfwGetCursorPos(m_window, &x, &y);
        glfwGetWindowPos(m_window, &window_x, &window_y);
        glfwSetWindowPos(m_window, window_x + static_cast<int>(x - m_drag_x),
                         window_y + static_cast<int>(y - m_drag_y));
    }
}

bool PatcherApp::image_button(std::size_t index, const ButtonView& button) {
    const ButtonSet& set = m_textures.buttons[index];
    ImGui::SetCursorPos(top_left(button.rect));
    ImGui::BeginDisabled(!button.enabled);
    ImGui::PushID(static_cast<int>(index));
    bool clicked = ImGui::InvisibleButton("button", {button.rect.width, button.rect.height});
    bool hovered = ImGui::IsItemHovered();
    bool held = ImGui::IsItemActive();
    ImGui::PopID();
    ImGui::EndDisabled();
    ButtonImage image = button_image(set.presence(), button.enabled, hovered, held);
    const Texture& texture = set.image(image.look);
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(std::uintptr_t{texture.id}),
                                         top_left(button.rect), bottom_right(button.rect), {0, 0},
                                         {1, 1}, colour(image.tint));
    return clicked && button.enabled;
}

void PatcherApp::draw(const TaskPhase& phase, float progress, const std::string& speed) {
    ImGuiIO& io = ImGui::GetIO();
    ViewInput input{.phase = phase,
                    .progress = progress,
                    .speed = speed,
                    .background = m_textures.background
                                      ? std::optional<Size>(m_textures.background->size)
                                      : std::nullopt,
                    .area = {io.DisplaySize.x, io.DisplaySize.y},
                    .buttons = {m_textures.buttons[0].presence(), m_textures.buttons[1].presence(),
                                m_textures.buttons[2].presence()}};
    View view = compute_view(input);

    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("content", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();

    if (view.background)
        draw_list->AddImage(
            reinterpret_cast<ImTextureID>(std::uintptr_t{m_textures.background->id}),
            top_left(*view.background), bottom_right(*view.background));

    ImGui::SetCursorPos({0, 0});
    ImGui::InvisibleButton("window_drag", io.DisplaySize);
    ImGui::SetItemAllowOverlap();
    drag_window();

    ImFont* font = ImGui::GetFont();
    auto measure = [font](std::string_view text, float size) {
        return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
    };
    LabelLayout label = layout_label(view.label, measure);
    for (const LabelLine& line : label.lines)
        draw_list->AddText(font, label.font_size, {line.x, line.y}, colour(view.label_colour),
                           line.text.c_str());

    if (view.bar_visible) {
        ImGui::SetCursorPos(top_left(k_progress_bar));
        ImGui::ProgressBar(view.bar_fraction, {k_progress_bar.width, k_progress_bar.height}, "");
    }

    for (std::size_t i = 0; i < view.buttons.size(); ++i) {
        if (!view.buttons[i] || !image_button(i, *view.buttons[i]))
            continue;
        switch (view.buttons[i]->button) {
        case Button::Play:
            launch_from_gui();
            break;
        case Button::Website:
            (void)platform::open_url(config::website_url());
            break;
        case Button::Exit:
            exit_now(0);
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

} // namespace qv::frontend::gui
