// Entry point: logger, single-instance guard, switches, then the window, the framed window and
// terminal mode in that order of preference.
#include "base/log.hpp"
#include "config/build_settings.hpp"
#include "frontend/command_line.hpp"
#include "frontend/log_file.hpp"
#include "frontend/terminal/terminal_mode.hpp"
#include "frontend/update_sequence.hpp"
#include "net/rate_limit.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/message_box.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <string>
#include <vector>
#if QUORVANE_HAS_GUI
#include "frontend/images.hpp"
#ifdef _WIN32
#include "frontend/win32/window.hpp"
namespace window_toolkit = qv::frontend::win32; // plain Win32 and GDI+
#else
#include "frontend/gui/window.hpp"
namespace window_toolkit = qv::frontend::gui; // GLFW and Dear ImGui
#endif
#endif

namespace {

// Both from the build settings: two products built from this code never block each other.
constexpr const char* k_instance_name = qv::config::built_in::k_instance_name;
constexpr const char* k_caption = qv::config::built_in::k_product_name;

void init_logger() {
    qv::log::init({
        .filter_spec = qv::platform::environment_variable("QUORVANE_LOG"),
        .style = qv::platform::environment_variable("QUORVANE_LOG_STYLE"),
        .stderr_is_terminal = qv::platform::stderr_is_terminal(),
    });
}

#if QUORVANE_HAS_GUI
constexpr const char* k_target = "quorvane_patcher";

// One window attempt; returns whether the window ran and was closed.
bool try_window(bool transparent, const qv::frontend::Image& icon, const char* name) {
    try {
        auto ran = window_toolkit::run_window({.transparent = transparent, .icon = &icon});
        if (ran)
            return true;
        QV_LOG_ERROR(k_target, "GUI ({}) error: {}", name, ran.error());
    } catch (...) {
        QV_LOG_ERROR(k_target, "GUI ({}) panicked", name);
    }
    return false;
}

void run_graphical(bool log_to_file) {
    using namespace qv::frontend;
    if (log_to_file)
        (void)open_run_log(); // terminal mode, should the windows fail, reports an error
    auto icon = decode_png(asset_bytes(Asset::Icon));
    if (!icon) {
        std::fprintf(stderr, "Failed to load icon: %s\n", icon.error().message().c_str());
        icon = fallback_icon();
    }
    if (try_window(true, *icon, "transparent") || try_window(false, *icon, "fallback"))
        return;
    qv::frontend::run_terminal_mode(log_to_file);
}
#else
// This build has no window: terminal mode is the only front end.
void run_graphical(bool log_to_file) {
    qv::frontend::run_terminal_mode(log_to_file);
}
#endif

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments = qv::platform::command_line_arguments(argc, argv);
    if (auto action = qv::frontend::command_line_action(arguments);
        action != qv::frontend::CommandLineAction::Run) {
        qv::platform::create_console();
        std::string text =
            action == qv::frontend::CommandLineAction::PrintUsage
                ? qv::frontend::usage_text(qv::config::built_in::k_version)
                : fmt::format("Quorvane Patcher {}\n", qv::config::built_in::k_version);
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (auto limit = qv::frontend::switch_value(arguments, qv::frontend::k_limit_switch)) {
        auto rate = qv::net::parse_rate(*limit);
        if (!rate) {
            std::string text = fmt::format(
                "/limit:{} is not a download rate: give it as /limit:2MB or /limit:500KB (KB, MB "
                "or GB per second, at least 64KB), or /limit:off to take the cap away",
                *limit);
            std::fprintf(stderr, "%s\n", text.c_str());
            qv::platform::show_information(k_caption, text);
            return 2;
        }
        qv::frontend::choose_download_limit(*rate);
    }
    init_logger();

    auto instance = qv::platform::SingleInstanceGuard::acquire(k_instance_name);
    if (!instance) {
        if (instance.error().another_instance) {
            qv::platform::show_information(k_caption, "The patcher is already running.");
        } else {
            // Never start unguarded, and never hang on a lock that cannot be used: say why.
            std::string text = fmt::format("The patcher cannot make sure that only one copy runs: "
                                           "{}",
                                           instance.error().error);
            std::fprintf(stderr, "%s\n", text.c_str());
            qv::platform::show_information(k_caption, text);
        }
        return 0;
    }

    bool terminal_mode = qv::frontend::has_switch(arguments, qv::frontend::k_tui_switch);
    bool log_to_file = qv::frontend::has_switch(arguments, qv::frontend::k_log_switch);
    if (qv::frontend::has_switch(arguments, qv::frontend::k_repair_switch))
        qv::frontend::request_full_check();

    if (terminal_mode)
        qv::frontend::run_terminal_mode(log_to_file);
    else
        run_graphical(log_to_file);
    // A closed window may leave its background task running: end the process now, as a whole,
    // rather than tear down what that thread still uses. What was left for the end goes first
    // (the backups of rebuilt archives, the run's report: the game is already started).
    qv::platform::removals_at_exit().run();
    qv::frontend::wait_for_run_reports();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
