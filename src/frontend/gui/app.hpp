#pragma once

#include "frontend/gui/textures.hpp"
#include "frontend/update_sequence.hpp"

#include <GLFW/glfw3.h>

namespace qv::frontend::gui {

// The graphical application of one window: starts the update sequence on its first frame,
// draws the window from the shared records every frame, and starts the game the first time the
// sequence is Ready.
class PatcherApp {
public:
    explicit PatcherApp(GLFWwindow* window);
    ~PatcherApp();
    PatcherApp(const PatcherApp&) = delete;
    PatcherApp& operator=(const PatcherApp&) = delete;

    // One frame: draws with ImGui (between NewFrame and Render).
    void update();

private:
    void start_background_task();
    void launch_from_gui();
    void draw(const TaskPhase& phase, float progress, const std::string& speed);
    void drag_window();
    bool image_button(std::size_t index, const ButtonView& button);

    GLFWwindow* m_window;
    UpdateSession m_session;
    Textures m_textures;
    bool m_started = false;
    bool m_launched = false;
    double m_drag_x = 0, m_drag_y = 0;
};

} // namespace qv::frontend::gui
