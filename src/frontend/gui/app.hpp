#pragma once

#include "frontend/gui/textures.hpp"
#include "frontend/window_app.hpp"

#include <GLFW/glfw3.h>
#include <functional>

namespace qv::frontend::gui {

// The window application drawn with Dear ImGui: the shared WindowApp, its textures, and the
// hand-made move of the borderless window.
class PatcherApp {
public:
    // `wake` is called whenever what the window shows changes (WindowApp).
    PatcherApp(GLFWwindow* window, std::function<void()> wake);
    ~PatcherApp();
    PatcherApp(const PatcherApp&) = delete;
    PatcherApp& operator=(const PatcherApp&) = delete;

    // One frame: draws with ImGui (between NewFrame and Render).
    void update();

private:
    void launch_from_gui();
    void draw(const update::ProgressSnapshot& shown,
              const std::optional<LaunchFailure>& launch_failure);
    void drag_window();
    bool image_button(std::size_t index, const ButtonView& button);
    bool retry_button();
    void news_panel(const std::string& news, const MeasureText& measure);

    GLFWwindow* m_window;
    WindowApp m_app;
    Textures m_textures;
    LabelLayoutCache m_label;
    NewsLayoutCache m_news;
    float m_news_scroll = 0; // points the news text is scrolled down by
    double m_drag_x = 0, m_drag_y = 0;
};

} // namespace qv::frontend::gui
