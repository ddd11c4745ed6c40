#pragma once

namespace qv::config {

// The log target of the application's own steps: the patch run, the key step, the window.
inline constexpr const char* k_app_target = "quorvane_patcher::app";

} // namespace qv::config
