#include "frontend/gui/app.hpp"

#include <cfloat>
#include <imgui.h>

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

bool contains(const Rect& r, ImVec2 point) {
    return point.x >= r.x && point.x < r.x + r.width && point.y >= r.y && point.y < r.y + r.height;
}

} // namespace

PatcherApp::PatcherApp(GLFWwindow* window, std::function<void()> wake)
    : m_window(window), m_app(std::move(wake)) {
    ImGui::StyleColorsDark();
    m_textures = upload_textures(load_window_images());
}

PatcherApp::~PatcherApp() {
    release_textures(m_textures);
}

void PatcherApp::launch_from_gui() {
    // The window is closed only when play() returns true; otherwise it stays open and goes on
    // drawing.
    if (m_app.play())
        glfwSetWindowShouldClose(m_window, GLFW_TRUE);
}

void PatcherApp::update() {
    WindowApp::Frame frame = m_app.frame();
    if (frame.close)
        glfwSetWindowShouldClose(m_window, GLFW_TRUE);
    if (frame.shown)
        draw(*frame.shown, frame.launch_failure);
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
        // The pointer is read relative to the window, so its distance from the grab point is how
        // far the window still has to move. Grabbed at (100, 50) with the pointer now at (130,
        // 45), a window at (400, 300) goes to (430, 295). The grab point is not updated during the
        // drag, because the move brings the pointer back over it.
        glfwSetWindowPos(m_window, window_x + static_cast<int>(x - m_drag_x),
                         window_y + static_cast<int>(y - m_drag_y));
    }
}

// An invisible ImGui button takes the input and the texture is then painted over the same
// rectangle, since the look depends on the hover and press state just read. Returns whether the
// button was clicked in this frame.
bool PatcherApp::image_button(std::size_t index, const ButtonView& button) {
    const ButtonSet& set = m_textures.buttons[index];
    ImGui::SetCursorPos(top_left(button.rect));
    ImGui::BeginDisabled(!button.enabled);
    // The buttons share the label "button"; the index pushed here keeps their ImGui IDs apart.
    ImGui::PushID(static_cast<int>(index));
    bool clicked = ImGui::InvisibleButton("button", {button.rect.width, button.rect.height});
    bool hovered = ImGui::IsItemHovered();
    bool held = ImGui::IsItemActive();
    ImGui::PopID();
    ImGui::EndDisabled();
    ButtonImage image = button_image(set.presence(), button.enabled, hovered, held);
    // image() falls back to the normal texture, so that one must be present for any button that is
    // drawn.
    const Texture& texture = set.image(image.look);
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(std::uintptr_t{texture.id}),
                                         top_left(button.rect), bottom_right(button.rect), {0, 0},
                                         {1, 1}, colour(image.tint));
    return clicked && button.enabled;
}

// The news panel: a tinted rounded box, the lines that show clipped to its text area, and the
// scroll bar of a long text; the wheel over the panel scrolls it.
void PatcherApp::news_panel(const std::string& news, const MeasureText& measure) {
    const NewsLayout& layout = m_news.layout(news, measure);
    ImGuiIO& io = ImGui::GetIO();
    if (io.MouseWheel != 0 && contains(k_news_panel, io.MousePos))
        m_news_scroll = scroll_news(layout, m_news_scroll, io.MouseWheel);
    NewsView view = place_news(layout, m_news_scroll);
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->AddRectFilled(top_left(view.panel), bottom_right(view.panel), colour(k_news_fill),
                             6.0f);
    draw_list->AddRect(top_left(view.panel), bottom_right(view.panel), colour(k_news_border), 6.0f);
    draw_list->PushClipRect(top_left(view.text_area), bottom_right(view.text_area), true);
    ImFont* font = ImGui::GetFont();
    for (const LabelLine& line : view.lines)
        draw_list->AddText(font, k_news_font_size, {line.x, line.y}, colour(k_news_text_colour),
                           line.text.c_str());
    draw_list->PopClipRect();
    if (view.track && view.thumb) {
        draw_list->AddRectFilled(top_left(*view.track), bottom_right(*view.track),
                                 colour(k_news_track), 2.0f);
        draw_list->AddRectFilled(top_left(*view.thumb), bottom_right(*view.thumb),
                                 colour(k_news_thumb), 2.0f);
    }
}

// Retry has no image: a filled rounded box with its word, in the view's colours.
bool PatcherApp::retry_button() {
    const Rect& rect = k_retry_button;
    ImGui::SetCursorPos(top_left(rect));
    bool clicked = ImGui::InvisibleButton("retry", {rect.width, rect.height});
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    draw_list->AddRectFilled(top_left(rect), bottom_right(rect),
                             colour(retry_fill(ImGui::IsItemHovered(), ImGui::IsItemActive())),
                             6.0f);
    ImFont* font = ImGui::GetFont();
    ImVec2 size = font->CalcTextSizeA(k_retry_font_size, FLT_MAX, 0, k_retry_text.data(),
                                      k_retry_text.data() + k_retry_text.size());
    draw_list->AddText(font, k_retry_font_size,
                       {rect.x + (rect.width - size.x) / 2, rect.y + (rect.height - size.y) / 2},
                       colour(k_retry_text_colour), k_retry_text.data(),
                       k_retry_text.data() + k_retry_text.size());
    return clicked;
}

void PatcherApp::draw(const update::ProgressSnapshot& shown,
                      const std::optional<LaunchFailure>& launch_failure) {
    ImGuiIO& io = ImGui::GetIO();
    ViewInput input{.phase = shown.phase,
                    .progress = shown.progress,
                    .speed = shown.speed,
                    .transfer = shown.transfer,
                    .work = shown.work,
                    .launch_failure = launch_failure,
                    .background = m_textures.background
                                      ? std::optional<Size>(m_textures.background->size)
                                      : std::nullopt,
                    .area = {io.DisplaySize.x, io.DisplaySize.y},
                    .buttons = {m_textures.buttons[0].presence(), m_textures.buttons[1].presence(),
                                m_textures.buttons[2].presence()},
                    .news = shown.news};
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
    const LabelLayout& label = m_label.layout(view.label, measure);
    for (const LabelLine& line : label.lines)
        draw_list->AddText(font, label.font_size, {line.x, line.y}, colour(view.label_colour),
                           line.text.c_str());
    if (!view.detail.empty()) {
        LabelLine detail = place_detail(view.detail, measure);
        draw_list->AddText(font, k_detail_font_size, {detail.x, detail.y},
                           colour(view.label_colour), detail.text.c_str());
    }

    if (!view.news.empty())
        news_panel(view.news, measure);

    if (view.bar_visible) {
        ImGui::SetCursorPos(top_left(k_progress_bar));
        ImGui::PushStyleColor(ImGuiCol_PlotHistogram, colour(view.bar_colour));
        ImGui::ProgressBar(view.bar_fraction, {k_progress_bar.width, k_progress_bar.height}, "");
        ImGui::PopStyleColor();
    }
    if (view.retry && retry_button())
        m_app.retry();

    for (std::size_t i = 0; i < view.buttons.size(); ++i) {
        if (!view.buttons[i] || !image_button(i, *view.buttons[i]))
            continue;
        switch (view.buttons[i]->button) {
        case Button::Play:
            launch_from_gui();
            break;
        case Button::Website:
            m_app.open_website();
            break;
        case Button::Exit:
            WindowApp::exit_now();
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

} // namespace qv::frontend::gui
