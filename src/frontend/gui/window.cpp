#include "frontend/gui/window.hpp"

#include <GLFW/glfw3.h>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <imgui.h>
#include <memory>
#include <thread>
#if __has_include(<backends/imgui_impl_glfw.h>) // Debian's layout
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#else
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#endif

#include "frontend/gui/app.hpp"
#include "frontend/images.hpp"
#include "frontend/redraw_pacing.hpp"

namespace qv::frontend::gui {

namespace {

constexpr auto k_frame_time = std::chrono::microseconds(1'000'000 / 60);
// Frames drawn after an input: Dear ImGui takes a press and a release in frames of their own, and
// shows their effect one frame later.
constexpr int k_settle_frames = 3;

// The label's font: Latin-1 and the ellipsis that ends a label too long for its box.
constexpr ImWchar k_glyph_ranges[] = {0x0020, 0x00FF, 0x2026, 0x2026, 0};

std::string glfw_error_text() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description != nullptr ? description : "unknown GLFW error";
}

// glfwInit .. glfwTerminate for one attempt.
struct GlfwSession {
    bool ok = glfwInit() == GLFW_TRUE;
    ~GlfwSession() {
        if (ok)
            glfwTerminate();
    }
};

struct ImGuiSession {
    explicit ImGuiSession(GLFWwindow* window) {
        IMGUI_CHECKVERSION();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr; // no window geometry is saved between runs
        ImFontConfig font;
        font.FontDataOwnedByAtlas = false;
        auto bytes = asset_bytes(Asset::Font);
        io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()),
                                       static_cast<int>(bytes.size()), k_label_font_size, &font,
                                       k_glyph_ranges);
        glfw_ok = ImGui_ImplGlfw_InitForOpenGL(window, true);
        opengl_ok = glfw_ok && ImGui_ImplOpenGL3_Init("#version 130");
    }
    ~ImGuiSession() {
        if (opengl_ok)
            ImGui_ImplOpenGL3_Shutdown();
        if (glfw_ok)
            ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    bool glfw_ok = false;
    bool opengl_ok = false;
};

// The scale the content is drawn at: 1, or less where the window would not fit the primary
// monitor's work area.
float content_scale() {
    int x = 0, y = 0, width = 0, height = 0;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorWorkarea(monitor, &x, &y, &width, &height);
    if (width <= 0 || height <= 0)
        return 1.0f;
    return fitted_scale(k_window_size, 1.0f,
                        {static_cast<float>(width), static_cast<float>(height)});
}

GLFWwindow* create_window(const WindowOptions& options, float scale) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, options.transparent ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, options.transparent ? GLFW_FALSE : GLFW_TRUE);
    int width = static_cast<int>(std::lround(k_window_size.width * scale));
    int height = static_cast<int>(std::lround(k_window_size.height * scale));
    GLFWwindow* window = glfwCreateWindow(width, height, "Quorvane Patcher", nullptr, nullptr);
    if (window == nullptr)
        return nullptr;
    glfwSetWindowSizeLimits(window, static_cast<int>(848 * scale), height, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor(); monitor != nullptr && scale < 1.0f) {
        int x = 0, y = 0, work_width = 0, work_height = 0; // shrunk to fit: centred
        glfwGetMonitorWorkarea(monitor, &x, &y, &work_width, &work_height);
        glfwSetWindowPos(window, x + (work_width - width) / 2, y + (work_height - height) / 2);
    }
    if (options.icon != nullptr) {
        GLFWimage icon{options.icon->width, options.icon->height,
                       const_cast<unsigned char*>(options.icon->pixels.data())};
        glfwSetWindowIcon(window, 1, &icon);
    }
    return window;
}

// Dear ImGui works in logical points: a window shrunk to fit shows the whole content smaller,
// and the pointer's position is taken back to points.
void apply_content_scale(float scale) {
    if (scale == 1.0f)
        return;
    ImGuiIO& io = ImGui::GetIO();
    ImVec2 framebuffer{io.DisplaySize.x * io.DisplayFramebufferScale.x,
                       io.DisplaySize.y * io.DisplayFramebufferScale.y};
    io.DisplaySize = {io.DisplaySize.x / scale, io.DisplaySize.y / scale};
    io.DisplayFramebufferScale = {framebuffer.x / io.DisplaySize.x,
                                  framebuffer.y / io.DisplaySize.y};
    if (io.MousePos.x != -FLT_MAX && io.MousePos.y != -FLT_MAX)
        io.MousePos = {io.MousePos.x / scale, io.MousePos.y / scale};
}

// Where the pointer is and whether its primary button is down: what Dear ImGui needs extra
// frames to show.
struct PointerState {
    double x = 0, y = 0;
    int button = GLFW_RELEASE;
    friend bool operator==(const PointerState&, const PointerState&) = default;
};

PointerState pointer_state(GLFWwindow* window) {
    PointerState state;
    glfwGetCursorPos(window, &state.x, &state.y);
    state.button = glfwGetMouseButton(window, GLFW_MOUSE_BUTTON_LEFT);
    return state;
}

void clear(bool transparent) {
    // A transparent surface is composited with premultiplied alpha.
    float alpha = k_clear_colour.a / 255.0f;
    float scale = transparent ? alpha : 1.0f;
    glClearColor(k_clear_colour.r / 255.0f * scale, k_clear_colour.g / 255.0f * scale,
                 k_clear_colour.b / 255.0f * scale, alpha);
    glClear(GL_COLOR_BUFFER_BIT);
}

} // namespace

Result<> run_window(const WindowOptions& options) {
    GlfwSession glfw;
    if (!glfw.ok)
        return fail("{}", glfw_error_text());
    float scale = content_scale();
    std::unique_ptr<GLFWwindow, decltype(&glfwDestroyWindow)> window(create_window(options, scale),
                                                                     glfwDestroyWindow);
    if (!window)
        return fail("{}", glfw_error_text());
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);
    ImGuiSession imgui(window.get());
    if (!imgui.opengl_ok)
        return fail("cannot start the OpenGL 3 renderer");

    RedrawPacing pacing; // outlives the application, which stops its calls when it ends
    PatcherApp app(window.get(), [&pacing] {
        if (pacing.changed())
            glfwPostEmptyEvent();
    });
    int frames_left = k_settle_frames;
    while (!glfwWindowShouldClose(window.get())) {
        // Asleep until an input, a wake-up or the moment a waiting change is due. Woken before
        // that moment means an event came (a click may be a press and a release at once): a few
        // frames; a change alone, one.
        if (frames_left == 0) {
            PointerState before = pointer_state(window.get());
            auto limit = pacing.sleep_limit(std::chrono::steady_clock::now());
            auto asleep = std::chrono::steady_clock::now();
            if (!limit)
                glfwWaitEvents();
            else if (*limit > std::chrono::steady_clock::duration::zero())
                glfwWaitEventsTimeout(std::chrono::duration<double>(*limit).count());
            else
                glfwPollEvents();
            bool woken_early = !limit || std::chrono::steady_clock::now() - asleep < *limit;
            bool input = woken_early || pointer_state(window.get()) != before;
            frames_left = input ? k_settle_frames : 1;
        } else {
            glfwPollEvents();
        }
        --frames_left;
        pacing.drawing(std::chrono::steady_clock::now());
        auto frame_start = std::chrono::steady_clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        apply_content_scale(scale);
        ImGui::NewFrame();
        app.update();
        ImGui::Render();
        int width = 0, height = 0;
        glfwGetFramebufferSize(window.get(), &width, &height);
        glViewport(0, 0, width, height);
        clear(options.transparent);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window.get());
        // Vertical sync does not always wait: never redraw faster than 60 frames a second.
        std::this_thread::sleep_until(frame_start + k_frame_time);
    }
    return {};
}

} // namespace qv::frontend::gui
