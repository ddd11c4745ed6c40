#include "base/log.hpp"
#include "frontend/command_line.hpp"
#include "platform/console.hpp"
#include "platform/message_box.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* k_instance_name = "QuorvanePatcher";
constexpr const char* k_caption = "Quorvane Patcher";

void init_logger() {
    qv::log::init({
        .filter_spec = qv::platform::environment_variable("QUORVANE_LOG"),
        .style = qv::platform::environment_variable("QUORVANE_LOG_STYLE"),
        .stderr_is_terminal = qv::platform::stderr_is_terminal(),
    });
}

} // namespace

int main(int argc, char** argv) {
    init_logger();

    auto instance = qv::platform::SingleInstanceGuard::acquire(k_instance_name);
    if (!instance) {
        qv::platform::show_information(k_caption, "The patcher is already running.");
        return 0;
    }

    std::vector<std::string> arguments = qv::platform::command_line_arguments(argc, argv);
    bool terminal_mode = qv::frontend::has_switch(arguments, qv::frontend::k_tui_switch);
    [[maybe_unused]] bool log_to_file =
        qv::frontend::has_switch(arguments, qv::frontend::k_log_switch);

    if (terminal_mode) {
        std::fputs("Terminal mode is not part of this build yet; nothing was changed.\n", stdout);
        return 0;
    }
    std::fputs("The patcher window is not part of this build yet; nothing was changed.\n", stdout);
    return 0;
}
