/*
 * Runs the patcher's window, from creation through the message loop to its destruction. The
 * application's update sequence asks for a redraw through a posted message, and a pacing object
 * decides whether to draw now or on a timer. A redraw takes the newest frame from the application,
 * paints it into an off-screen surface and shows that as a layered window or through WM_PAINT.
 * Pointer input is converted to logical points and tested against the same computed view that is
 * drawn. Creation has a fixed order: window, scale and surface, then painter, then application,
 * then the first drawing.
 */
#include "frontend/win32/window.hpp"

#include "frontend/redraw_pacing.hpp"
#include "frontend/win32/painter.hpp"
#include "frontend/window_app.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <objidl.h>
#include <optional>
#include <system_error>
#include <windowsx.h>
// after objidl.h, which WIN32_LEAN_AND_MEAN leaves out and GDI+ needs
#include <gdiplus.h>

namespace qv::frontend::win32 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr wchar_t k_class_name[] = L"QuorvanePatcherWindow";
constexpr wchar_t k_title[] = L"Quorvane Patcher";
// Messages from WM_APP upwards are left to applications, so this one cannot collide with a system
// message.
constexpr UINT k_wake_message = WM_APP + 1;
constexpr UINT_PTR k_redraw_timer = 1;

// Describes the calling thread's last error as it stands at the call; another API call in between
// can replace it.
std::string last_error_text() {
    return std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message();
}

// Per-monitor DPI awareness, with what the running Windows offers (looked up, so the program
// still starts on systems without the newer calls).
void become_dpi_aware() {
    // The newest call is tried first. One that is missing or refuses falls through to the next,
    // ending with awareness of the system DPI only.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set_context = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext"))))
        if (set_context(reinterpret_cast<HANDLE>(-4))) // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
            return;
    if (HMODULE shcore = ::LoadLibraryW(L"shcore.dll")) {
        using SetAwareness = HRESULT(WINAPI*)(int);
        if (auto set_awareness = reinterpret_cast<SetAwareness>(
                reinterpret_cast<void*>(::GetProcAddress(shcore, "SetProcessDpiAwareness"))))
            if (SUCCEEDED(set_awareness(2))) // PROCESS_PER_MONITOR_DPI_AWARE
                return;
    }
    ::SetProcessDPIAware();
}

// Device pixels per logical point on the window's monitor.
float window_scale(HWND window) {
    using GetDpi = UINT(WINAPI*)(HWND);
    // Looked up once and kept for later calls; it stays null where Windows lacks the function.
    static auto get_dpi = reinterpret_cast<GetDpi>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = get_dpi != nullptr ? get_dpi(window) : 0;
    // Zero means that the function is missing or failed, so the screen's own DPI is used instead.
    if (dpi == 0) {
        HDC screen = ::GetDC(nullptr);
        dpi = static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX));
        ::ReleaseDC(nullptr, screen);
    }
    // 96 DPI is 100 percent: 144 DPI gives 1.5.
    return dpi > 0 ? static_cast<float>(dpi) / 96.0f : 1.0f;
}

// Ties GDI+ to a scope. Shutdown runs only after a successful start, and each GDI+ object must be
// gone before the session ends.
struct GdiplusSession {
    ULONG_PTR token = 0;
    bool ok = false;
    GdiplusSession() {
        Gdiplus::GdiplusStartupInput input;
        ok = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
    }
    ~GdiplusSession() {
        if (ok)
            Gdiplus::GdiplusShutdown(token);
    }
};

// One window: its state, its drawing and its input.
class PatcherWindow {
public:
    explicit PatcherWindow(bool transparent) : m_transparent(transparent) {}
    ~PatcherWindow();
    PatcherWindow(const PatcherWindow&) = delete;
    PatcherWindow& operator=(const PatcherWindow&) = delete;

    Result<> create(const Image* fallback_icon);
    void run();

    // Windows calls a plain function pointer, so this is static and finds the object through the
    // window's user data.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);

private:
    LRESULT handle(UINT message, WPARAM w, LPARAM l);
    Result<> present();
    // Reports a failure to the caller, which lets create give up; redraw_now only logs it and
    // keeps the window.
    Result<> redraw();
    void redraw_now();
    void show_update();
    void set_redraw_timer(Clock::duration limit);
    void schedule_waiting_change();
    void resize_for_scale();
    View current_view() const;
    std::optional<std::size_t> button_at(LPARAM position) const;
    void pointer_moved(LPARAM position);
    void button_down(LPARAM position);
    void button_up(LPARAM position);
    void click(std::size_t index);
    void wheel_turned(WPARAM w, LPARAM position);

    // Chosen once. It selects a frameless layered window with per-pixel alpha, or an ordinary
    // framed one that is painted opaque.
    bool m_transparent;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    float m_dpi_scale = 1.0f; // the monitor's
    float m_scale = 1.0f;     // what the content is drawn at: the monitor's, or less to fit
    std::unique_ptr<Painter> m_painter;
    std::unique_ptr<Surface> m_surface;
    std::unique_ptr<WindowApp> m_app;
    // The last snapshot taken from the application. Drawing and hit testing both read it, so
    // clicks are judged by what is on screen.
    update::ProgressSnapshot m_shown;
    std::optional<LaunchFailure> m_launch_failure;
    // Stays false until a first snapshot arrives; before that there is nothing to draw.
    bool m_have_shown = false;
    Pointer m_pointer;
    float m_news_scroll = 0; // points the news text is scrolled down by
    // True while a WM_MOUSELEAVE is on order; Windows delivers one for each request.
    bool m_tracking_leave = false;
    RedrawPacing m_pacing;
};

// The application is reset by hand because its wake-up callback uses m_pacing, which is declared
// later and would otherwise be destroyed first. After a normal run the window is already gone, and
// IsWindow skips the block.
PatcherWindow::~PatcherWindow() {
    m_app.reset(); // from here on the update sequence no longer wakes this window
    if (m_window != nullptr && ::IsWindow(m_window)) {
        // A window given up before it ran: gone without ending the next attempt's loop.
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        ::DestroyWindow(m_window);
    }
    if (m_icon != nullptr)
        ::DestroyIcon(m_icon);
}

// Copies the image into a 32-bit DIB and builds an icon with alpha from it. Returns null when the
// DIB cannot be made; otherwise the caller owns the icon.
HICON icon_from_image(const Image& image) {
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof(header);
    header.bV5Width = image.width;
    // A negative height puts the top row first, the same order as the image's rows.
    header.bV5Height = -image.height;
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_RGB;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                        DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (colour == nullptr)
        return nullptr;
    auto* out = static_cast<std::uint8_t*>(bits);
    // One running index serves both buffers because 32-bit rows have no padding. The pixels must
    // hold exactly width * height * 4 bytes.
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) { // RGBA to BGRA
        out[i] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i];
        out[i + 3] = image.pixels[i + 3];
    }
    HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
    // TRUE asks for an icon rather than a cursor, so the two hotspot zeros are ignored. Windows
    // copies both bitmaps, which is why they are deleted straight afterwards.
    ICONINFO info{TRUE, 0, 0, mask, colour};
    HICON icon = ::CreateIconIndirect(&info);
    ::DeleteObject(mask);
    ::DeleteObject(colour);
    return icon;
}

// Builds everything in dependency order and returns at the first failure; the destructor then
// cleans up whatever already exists.
Result<> PatcherWindow::create(const Image* fallback_icon) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    // The executable's own icon (resource 1), as Explorer shows it.
    m_icon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    if (m_icon == nullptr && fallback_icon != nullptr)
        m_icon = icon_from_image(*fallback_icon);

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = &PatcherWindow::procedure;
    window_class.hInstance = instance;
    window_class.hIcon = m_icon;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.lpszClassName = k_class_name;
    // The class stays registered for the whole process, so a second attempt finds it there; that
    // is not an error.
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return fail("cannot register the window class: {}", last_error_text());

    DWORD style = m_transparent ? WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX
                                : WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    DWORD extended = m_transparent ? WS_EX_LAYERED | WS_EX_APPWINDOW : WS_EX_APPWINDOW;
    // Passing this lets procedure attach the object during WM_NCCREATE. The size is provisional,
    // since the DPI is known only once the window exists; resize_for_scale corrects it.
    m_window =
        ::CreateWindowExW(extended, k_class_name, k_title, style, CW_USEDEFAULT, CW_USEDEFAULT,
                          static_cast<int>(k_window_size.width),
                          static_cast<int>(k_window_size.height), nullptr, nullptr, instance, this);
    if (m_window == nullptr)
        return fail("cannot create the window: {}", last_error_text());
    if (m_icon != nullptr) {
        ::SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
        ::SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    }
    m_dpi_scale = window_scale(m_window);
    resize_for_scale();
    // A surface that cannot be shown fails the attempt before the application exists: only one
    // update sequence ever runs, whichever window shows it.
    QV_TRY(present());
    m_painter = std::make_unique<Painter>(load_window_images());
    // The callback only posts a message, so the drawing happens in the window's message loop and
    // not inside the update sequence. It posts only when the pacing asks for it, which keeps
    // frequent changes from flooding the queue.
    m_app = std::make_unique<WindowApp>([this] {
        if (m_pacing.changed())
            ::PostMessageW(m_window, k_wake_message, 0, 0);
    });
    // The first drawing comes before the window is shown, so it never appears empty, and a failure
    // here still fails the attempt.
    QV_TRY(redraw());
    schedule_waiting_change();
    ::ShowWindow(m_window, SW_SHOWNORMAL);
    ::UpdateWindow(m_window);
    return {};
}

namespace {

// The work area of the monitor the window is on (the screen without the taskbar).
RECT work_area(HWND window) {
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof(monitor);
    if (::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor))
        return monitor.rcWork;
    // Falls back to the primary monitor's work area when the monitor cannot be queried.
    RECT screen{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &screen, 0);
    return screen;
}

} // namespace

// Fits the content to the monitor and makes a new surface of that size. The new surface is blank,
// so callers must draw afterwards.
void PatcherWindow::resize_for_scale() {
    DWORD style = static_cast<DWORD>(::GetWindowLongW(m_window, GWL_STYLE));
    DWORD extended = static_cast<DWORD>(::GetWindowLongW(m_window, GWL_EXSTYLE));
    // Growing an empty rectangle by the frame leaves just the frame's thickness, which
    // fitted_scale needs along with the content size. A transparent window has no frame, so it
    // stays zero.
    RECT frame_only{0, 0, 0, 0};
    if (!m_transparent)
        ::AdjustWindowRectEx(&frame_only, style, FALSE, extended);
    RECT work = work_area(m_window);
    m_scale = fitted_scale(
        k_window_size, m_dpi_scale,
        {static_cast<float>(work.right - work.left), static_cast<float>(work.bottom - work.top)},
        {static_cast<float>(frame_only.right - frame_only.left),
         static_cast<float>(frame_only.bottom - frame_only.top)});
    // This is the client area in device pixels: 800 points at 1.5 become 1200. The surface takes
    // this size before the frame is added around it.
    RECT frame{0, 0, static_cast<LONG>(std::lround(k_window_size.width * m_scale)),
               static_cast<LONG>(std::lround(k_window_size.height * m_scale))};
    m_surface = std::make_unique<Surface>(frame.right, frame.bottom);
    if (!m_transparent)
        ::AdjustWindowRectEx(&frame, style, FALSE, extended);
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    // The work area's own corner is added because it need not be at 0, 0. A 1000-pixel window in a
    // 1920-pixel area starts 460 pixels from its left edge.
    if (m_scale < m_dpi_scale) { // shrunk to fit: centred on the work area
        ::SetWindowPos(m_window, nullptr, work.left + (work.right - work.left - width) / 2,
                       work.top + (work.bottom - work.top - height) / 2, width, height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    ::SetWindowPos(m_window, nullptr, 0, 0, width, height,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Computed afresh at each call for drawing, hit testing and clicks, so they follow the same rules.
// It needs m_painter for the image sizes.
View PatcherWindow::current_view() const {
    ViewInput input{.phase = m_shown.phase,
                    .progress = m_shown.progress,
                    .speed = m_shown.speed,
                    .transfer = m_shown.transfer,
                    .work = m_shown.work,
                    .launch_failure = m_launch_failure,
                    .background = m_painter->background_size(),
                    .area = k_window_size,
                    .buttons = m_painter->button_presence(),
                    .news = m_shown.news};
    return compute_view(input);
}

Result<> PatcherWindow::present() {
    if (!m_surface->valid())
        return fail("cannot make the window's drawing surface: {}", last_error_text());
    // An opaque window is only marked for repainting; WM_PAINT later copies the surface. A layered
    // one is handed its pixels directly below.
    if (!m_transparent) {
        ::InvalidateRect(m_window, nullptr, FALSE);
        return {};
    }
    // The current position is passed back so that the update does not move the window.
    RECT placed{};
    ::GetWindowRect(m_window, &placed);
    POINT position{placed.left, placed.top};
    SIZE size{m_surface->width(), m_surface->height()};
    POINT origin{0, 0};
    // The constant alpha of 255 leaves transparency entirely to the pixels, which AC_SRC_ALPHA
    // requires to be premultiplied.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    if (!::UpdateLayeredWindow(m_window, nullptr, &position, &size, m_surface->dc(), &origin, 0,
                               &blend, ULW_ALPHA))
        return fail("cannot show the layered window: {}", last_error_text());
    return {};
}

Result<> PatcherWindow::redraw() {
    // The pacing is told before the frame is taken, so a change published during the painting
    // comes after this mark.
    m_pacing.drawing(Clock::now());
    WindowApp::Frame frame = m_app->frame();
    // Closing counts as success: destroying the window posts the quit message that ends run.
    if (frame.close) {
        ::DestroyWindow(m_window);
        return {};
    }
    // Without a new snapshot the last one is painted again, as happens when only the hover state
    // or the scroll position changed. The launch failure is replaced together with the snapshot.
    if (frame.shown) {
        m_shown = std::move(*frame.shown);
        m_launch_failure = std::move(frame.launch_failure);
        m_have_shown = true;
    }
    if (!m_have_shown || !m_surface->valid())
        return fail("cannot make the window's drawing surface: {}", last_error_text());
    m_painter->paint(current_view(), m_pointer, m_news_scroll, m_scale, !m_transparent, *m_surface);
    return present();
}

void PatcherWindow::redraw_now() {
    // Windows can send messages while create is still running, before the application exists;
    // there is nothing to draw then.
    if (!m_app)
        return;
    if (auto drawn = redraw(); !drawn)
        QV_LOG_ERROR(k_app_target, "Cannot draw the window: {}", drawn.error());
    schedule_waiting_change();
}

// After every drawing the window waits for messages again: the pacing learns that it sleeps
// (so the next change posts a wake-up), and a change published while it drew is drawn when due.
void PatcherWindow::schedule_waiting_change() {
    if (auto limit = m_pacing.sleep_limit(Clock::now()))
        set_redraw_timer(*limit);
}

void PatcherWindow::set_redraw_timer(Clock::duration limit) {
    // The cast drops fractions of a millisecond, so one is added to keep the timer from firing
    // early: 4.7 ms becomes 4, then 5. Setting the same timer id again replaces the pending timer.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    ::SetTimer(m_window, k_redraw_timer, static_cast<UINT>(wait.count()) + 1, nullptr);
}

// Reached from both the wake-up message and the timer. It asks the pacing again each time: nothing
// waiting means no drawing, too early means a timer, and due means a redraw.
void PatcherWindow::show_update() {
    auto limit = m_pacing.sleep_limit(Clock::now());
    if (!limit)
        return;
    if (*limit > Clock::duration::zero())
        set_redraw_timer(*limit);
    else
        redraw_now();
}

std::optional<std::size_t> PatcherWindow::button_at(LPARAM position) const {
    // Client pixels divided by the drawing scale give points: pixel 300 at 1.5 is 200. The macro
    // keeps the sign, which matters because captured moves can lie left of or above the window.
    float x = static_cast<float>(GET_X_LPARAM(position)) / m_scale;
    float y = static_cast<float>(GET_Y_LPARAM(position)) / m_scale;
    View view = current_view();
    // Retry is tested first because it is painted last. Right and bottom edges are exclusive, so
    // touching rectangles never both match.
    const Rect& retry = k_retry_button;
    if (view.retry && x >= retry.x && x < retry.x + retry.width && y >= retry.y &&
        y < retry.y + retry.height)
        return k_retry_index;
    // The last button drawn is on top (Website over Play where they overlap).
    for (std::size_t i = view.buttons.size(); i-- > 0;) {
        const auto& button = view.buttons[i];
        if (button && x >= button->rect.x && x < button->rect.x + button->rect.width &&
            y >= button->rect.y && y < button->rect.y + button->rect.height)
            return i;
    }
    return std::nullopt;
}

void PatcherWindow::pointer_moved(LPARAM position) {
    // Leave tracking ends with each WM_MOUSELEAVE, so it is requested again on the first move
    // after one. A failed request is retried on the next move.
    if (!m_tracking_leave) {
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, m_window, 0};
        m_tracking_leave = ::TrackMouseEvent(&track) != FALSE;
    }
    auto hovered = button_at(position);
    // Redraws only when the pointer enters or leaves a button, not on each move.
    if (hovered != m_pointer.hovered) {
        m_pointer.hovered = hovered;
        redraw_now();
    }
}

void PatcherWindow::button_down(LPARAM position) {
    auto pressed = button_at(position);
    View view = current_view();
    // Retry must be checked first: its index lies past the image buttons and must not be used on
    // view.buttons. The capture set below brings the release here even if the pointer has left the
    // window.
    if (pressed && (*pressed == k_retry_index || view.buttons[*pressed]->enabled)) {
        m_pointer.held = pressed;
        ::SetCapture(m_window);
        redraw_now();
        return;
    }
    // A press on a disabled button reaches this point too, but it neither clicks nor moves the
    // window.
    if (!pressed) {
        // The backdrop and every empty part of the window move it: the system's own move.
        ::ReleaseCapture();
        ::SendMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    }
}

void PatcherWindow::button_up(LPARAM position) {
    auto held = m_pointer.held;
    if (!held)
        return;
    // The held state is cleared and drawn before the click runs, because the click may destroy the
    // window.
    m_pointer.held.reset();
    ::ReleaseCapture();
    redraw_now();
    // The hit test runs again after the redraw, so a button that has just vanished from the view
    // is not clicked.
    if (button_at(position) == held) // pressed and released on the button
        click(*held);
}

// The wheel over the news panel scrolls the news (the message gives screen coordinates).
void PatcherWindow::wheel_turned(WPARAM w, LPARAM position) {
    POINT point{GET_X_LPARAM(position), GET_Y_LPARAM(position)};
    ::ScreenToClient(m_window, &point);
    float x = static_cast<float>(point.x) / m_scale;
    float y = static_cast<float>(point.y) / m_scale;
    const Rect& panel = k_news_panel;
    if (m_shown.news.empty() || x < panel.x || x >= panel.x + panel.width || y < panel.y ||
        y >= panel.y + panel.height)
        return;
    // One notch is 120 units, so a delta of -60 from a fine wheel counts as -0.5. Turning the
    // wheel away from the user is positive.
    float notches = static_cast<float>(GET_WHEEL_DELTA_WPARAM(w)) / WHEEL_DELTA;
    float scrolled = scroll_news(m_painter->news_layout(m_shown.news), m_news_scroll, notches);
    if (scrolled != m_news_scroll) {
        m_news_scroll = scrolled;
        redraw_now();
    }
}

void PatcherWindow::click(std::size_t index) {
    // The redraw on release may have brought a new snapshot, so whether the button is still shown
    // and enabled is checked again here.
    View view = current_view();
    if (index == k_retry_index) {
        if (view.retry)
            m_app->retry();
        return;
    }
    if (!view.buttons[index] || !view.buttons[index]->enabled)
        return;
    switch (view.buttons[index]->button) {
    case Button::Play:
        // A successful start ends this window; otherwise it stays open and is redrawn.
        if (m_app->play())
            ::DestroyWindow(m_window);
        else
            redraw_now(); // the failure and its cause
        break;
    case Button::Website:
        m_app->open_website();
        break;
    case Button::Exit:
        WindowApp::exit_now();
    }
}

LRESULT PatcherWindow::handle(UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case k_wake_message:
        show_update();
        return 0;
    case WM_TIMER:
        // A Windows timer repeats until it is killed. It is stopped before show_update, which may
        // set it again for a later moment.
        if (w == k_redraw_timer) {
            ::KillTimer(m_window, k_redraw_timer);
            show_update();
        }
        return 0;
    case WM_MOUSEMOVE:
        pointer_moved(l);
        return 0;
    case WM_MOUSELEAVE:
        // Windows has dropped the tracking by now, so the next move must request it again.
        m_tracking_leave = false;
        if (m_pointer.hovered) {
            m_pointer.hovered.reset();
            redraw_now();
        }
        return 0;
    case WM_LBUTTONDOWN:
        button_down(l);
        return 0;
    case WM_LBUTTONUP:
        button_up(l);
        return 0;
    case WM_MOUSEWHEEL:
        wheel_turned(w, l);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint and EndPaint run for a layered window too, as they validate the region;
        // without them WM_PAINT would keep coming.
        HDC dc = ::BeginPaint(m_window, &paint);
        if (!m_transparent && m_surface && m_surface->valid())
            ::BitBlt(dc, 0, 0, m_surface->width(), m_surface->height(), m_surface->dc(), 0, 0,
                     SRCCOPY);
        ::EndPaint(m_window, &paint);
        return 0;
    }
    case WM_ERASEBKGND:
        return 1;  // the whole client area is painted
    case 0x02E0: { // WM_DPICHANGED: draw at the new monitor's scale, never stretched
        // The high word carries the new DPI, so 144 gives 1.5.
        m_dpi_scale = static_cast<float>(HIWORD(w)) / 96.0f;
        // Only the suggested position is used. The size comes from resize_for_scale, which also
        // fits the window to the new monitor's work area.
        auto* suggested = reinterpret_cast<const RECT*>(l);
        ::SetWindowPos(m_window, nullptr, suggested->left, suggested->top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        resize_for_scale();
        redraw_now();
        return 0;
    }
    case WM_CLOSE:
        ::DestroyWindow(m_window);
        return 0;
    // Ends the loop in run. The destructor detaches the object first, so a window that was given
    // up does not get here.
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(m_window, message, w, l);
    }
}

LRESULT CALLBACK PatcherWindow::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    // CreateWindowExW has not returned yet at this point, so m_window is set here for the messages
    // that follow during creation.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
        auto* self = static_cast<PatcherWindow*>(create->lpCreateParams);
        self->m_window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<PatcherWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Covers messages that arrive before WM_NCCREATE and those after the destructor has cleared
    // the user data.
    if (self == nullptr || self->m_window == nullptr)
        return ::DefWindowProcW(window, message, w, l);
    return self->handle(message, w, l);
}

void PatcherWindow::run() {
    MSG message;
    // GetMessageW returns 0 for the quit message and -1 for an error; both end the loop.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

} // namespace

Result<> run_window(const WindowOptions& options) {
    // Runs once per process, however many attempts are made, and before any window exists, since
    // DPI awareness has to be set by then.
    static bool dpi_aware = (become_dpi_aware(), true);
    (void)dpi_aware;
    // Declared before the window so that it is destroyed after it, once the painter's GDI+ objects
    // are gone.
    GdiplusSession gdiplus;
    if (!gdiplus.ok)
        return fail("cannot start GDI+");
    PatcherWindow window(options.transparent);
    auto created = window.create(options.icon);
    if (!created)
        return created;
    window.run();
    return {};
}

} // namespace qv::frontend::win32
