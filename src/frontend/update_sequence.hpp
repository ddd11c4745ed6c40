#pragma once

#include "base/log.hpp"
#include "base/shared.hpp"
#include "config/app_log.hpp"
#include "config/patcher_config.hpp"
#include "hashing/file_hasher.hpp"
#include "net/http.hpp"
#include "update/patcher.hpp"
#include "update/progress.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace qv::frontend {

using config::k_app_target;
using update::TaskPhase;

// What a front end shares with the update sequence it runs: the worker publishes `progress`,
// the front end only reads it.
struct UpdateSession {
    config::PatcherConfig config;
    SharedPtr<update::Patcher> patcher;
    std::shared_ptr<update::UpdateProgress> progress = std::make_shared<update::UpdateProgress>();
    const net::HttpClient* http_client = &net::system_http_client();
    // The run's file hashes, shared by the final check and the key step, remembered for the
    // next run in the game directory.
    std::shared_ptr<hashing::FileHasher> hasher;
    // /repair: every file of the client index is read afresh and repaired where it differs.
    bool check_everything = false;
    // The download cap the player chose (/limit now or in an earlier run; 0: none), if any.
    std::optional<std::uint64_t> player_download_limit;
    bool remember_download_limit = false; // chosen now: written to the game folder
};

// Makes every session this process makes from now on check the whole client (/repair).
void request_full_check();

// Makes every session this process makes from now on cap downloads at `bytes_per_second` (0: no
// cap), remembered in the game folder for the next runs (/limit:RATE).
void choose_download_limit(std::uint64_t bytes_per_second);

// The configuration from the settings, and the patcher built from a copy of it (which loads the
// state file).
UpdateSession make_session();

// The line a failed game start shows below its text: the error's cause, and the game
// executable's path where no message of the error names it.
std::string launch_failure_cause(const Error& error, const config::PatcherConfig& config);

// The texts differ slightly between the two front ends.
enum class FrontEnd { Terminal, Window };

// The update check; the install of the whole client from the manifest's client index when the
// game directory holds neither the game nor a state file; the patch run when patches are
// pending; the check (and repair, from the client index) of the vouched files, or with
// check_everything of every file of the index; and the key step. The front end has
// already set the phase to Checking and the status to "Checking for updates...". Ends with the
// phase Ready or Failed.
// Each run sends its report to the service when it ends, on a thread of its own.
void run_update_sequence(const UpdateSession& session, FrontEnd front_end);

// Waits for the last run's report to be sent, at most its short time-out: at the program's end,
// once the game started.
void wait_for_run_reports();

} // namespace qv::frontend
