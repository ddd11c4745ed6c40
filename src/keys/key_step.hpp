#pragma once

#include "base/shared.hpp"
#include "base/task_phase.hpp"
#include "keys/auth_client.hpp"

#include <filesystem>
#include <string>

namespace qv::keys {

// Obtains the keys from the authentication service and writes them into `exe_path`. Reports only
// through `phase` (Verifying, then Ready or Failed) and `status`; the phase is written before the
// status at the start and after it at every end.
void run_key_step(const std::string& auth_base_url, const std::filesystem::path& game_dir,
                  const std::filesystem::path& exe_path,
                  const std::filesystem::path& key_target_path, const SharedPtr<TaskPhase>& phase,
                  const SharedPtr<std::string>& status, const AuthOptions& options = {});

} // namespace qv::keys
