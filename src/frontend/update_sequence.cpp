#include "frontend/update_sequence.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "keys/key_step.hpp"
#include "platform/files.hpp"
#include "update/patch_run.hpp"
#include "update/repair.hpp"

#include <atomic>

namespace qv::frontend {

namespace {

std::atomic<bool> g_full_check_requested{false};

// The player reads the outermost message and, below it, the cause; the log keeps the chain.
void fail_sequence(const UpdateSession& session, const char* status_prefix, const Error& error) {
    // Warning level: the console, which shows errors, has the status already.
    QV_LOG_WARN(k_app_target, "{}{}", status_prefix, describe_chain(error));
    session.progress->set_phase_and_status(TaskPhase::failed(error.message(), cause_text(error)),
                                           fmt::format("{}{}", status_prefix, error));
}

void run_keys(const UpdateSession& session) {
    const config::PatcherConfig& config = session.config;
    session.progress->set_phase_and_status({TaskPhase::Kind::Verifying, {}},
                                           keys::k_key_step_status);
    auto done = keys::run_key_step(*session.http_client, config.auth_base_url, config.game_dir,
                                   config::game_exe_path(config), config::key_target_path(config),
                                   *session.hasher);
    // Only time depends on it: a cache that cannot be written is simply not there next run.
    (void)session.hasher->save();
    if (done)
        session.progress->set_phase_and_status({TaskPhase::Kind::Ready, {}}, keys::k_key_step_done);
    else
        session.progress->set_phase_and_status(
            TaskPhase::failed(done.error().failure, done.error().cause), done.error().status);
}

update::RepairContext repair_context(const UpdateSession& session, const update::Patcher& patcher,
                                     update::FailedServers& failed_servers) {
    return update::RepairContext{.client = *session.http_client,
                                 .manifest = *patcher.manifest,
                                 .game_dir = session.config.game_dir,
                                 .hasher = *session.hasher,
                                 .progress = *session.progress,
                                 .game_exe = session.config.game_exe,
                                 .installed_id = patcher.state.last_applied_patch_id,
                                 .removals = &platform::removals_at_exit(),
                                 .failed_servers = &failed_servers};
}

// A folder without the game and without a state file is a new player's: with a client index,
// the whole client is installed from it, and the patcher starts where the index ends.
bool is_new_installation(const UpdateSession& session, const update::Manifest& manifest) {
    std::error_code code;
    return manifest.client_index &&
           !std::filesystem::exists(update::state_file_path(session.config.game_dir), code) &&
           !std::filesystem::exists(config::game_exe_path(session.config), code);
}

Result<> install_client(const UpdateSession& session, update::FailedServers& failed_servers) {
    return session.patcher->with([&](update::Patcher& patcher) -> Result<> {
        const update::Manifest& manifest = *patcher.manifest;
        QV_TRY(config::check_install_folder(session.config));
        QV_TRY(platform::check_writable_folder(session.config.game_dir));
        QV_LOG_INFO(update::k_repair_target,
                    "No game in {}: installing the client from the client index",
                    path_text(session.config.game_dir));
        session.progress->set_phase_and_status({TaskPhase::Kind::Installing, {}},
                                               "Installing the game...");
        QV_TRY_ASSIGN(update::ClientIndex index,
                      update::fetch_client_index(*session.http_client, manifest,
                                                 net::manifest_client_options(), &failed_servers,
                                                 session.config.game_dir));
        // The game executable comes last, once the state says where the client is: a folder
        // without it is an install that has not finished, which the next run continues.
        update::RepairContext context = repair_context(session, patcher, failed_servers);
        context.installing = true;
        QV_TRY(update::check_and_repair(context, update::CheckScope::Everything, &index));
        QV_TRY(update::save_state(patcher, index.last_id));
        update::select_pending(patcher);
        return {};
    });
}

// With a client index, the vouched files (or all of them) are checked on every run and
// repaired where they differ; without one, the patch run's final check is the only one.
Result<> check_client(const UpdateSession& session, update::FailedServers& failed_servers) {
    return session.patcher->with([&](update::Patcher& patcher) -> Result<> {
        if (!patcher.manifest || !patcher.manifest->client_index)
            return {};
        if (update::manifest_behind_installation(patcher)) { // the update check said why
            QV_LOG_INFO(update::k_repair_target,
                        "The files are not checked against a manifest older than the "
                        "installation; the authentication service decides whether it accepts "
                        "them");
            return {};
        }
        session.progress->set_phase_and_status({TaskPhase::Kind::Verifying, {}},
                                               "Verifying files...");
        auto scope =
            session.check_everything ? update::CheckScope::Everything : update::CheckScope::Vouched;
        QV_TRY(update::check_and_repair(repair_context(session, patcher, failed_servers), scope));
        return {};
    });
}

} // namespace

std::string launch_failure_cause(const Error& error, const config::PatcherConfig& config) {
    std::string cause = cause_text(error);
    std::string exe = path_text(config::game_exe_path(config));
    if (describe_chain(error).find(exe) != std::string::npos)
        return cause;
    return cause.empty() ? exe : fmt::format("{} ({})", cause, exe);
}

void request_full_check() {
    g_full_check_requested = true;
}

UpdateSession make_session() {
    config::PatcherConfig config = config::make_patcher_config();
    UpdateSession session;
    session.config = config;
    session.patcher = make_shared_value(update::make_patcher(config));
    // The cache's entries are authenticated with a key derived from the built-in signing key.
    std::optional<hashing::CacheKey> cache_key;
    if (config::hash_cache_enabled())
        cache_key = hashing::derive_cache_key(config::auth_signing_key());
    session.hasher = std::make_shared<hashing::FileHasher>(config.game_dir, cache_key);
    session.check_everything = g_full_check_requested;
    platform::set_game_executable(config::game_exe_path(config));
    return session;
}

void run_update_sequence(const UpdateSession& session, FrontEnd front_end) {
    if (front_end == FrontEnd::Window)
        session.progress->set_status("Fetching patch manifest...");

    auto pending = session.patcher->with([&](update::Patcher& patcher) {
        return update::check_for_updates(patcher, *session.http_client);
    });
    if (!pending)
        return fail_sequence(session, "Error: ", pending.error());
    // A server that failed once this run is asked last by everything after it.
    update::FailedServers failed_servers;
    bool new_installation = session.patcher->with(
        [&](update::Patcher& patcher) { return is_new_installation(session, *patcher.manifest); });
    if (new_installation) {
        auto installed = install_client(session, failed_servers);
        if (!installed)
            return fail_sequence(session, "Installation failed: ", installed.error());
        pending = session.patcher->with(
            [](update::Patcher& patcher) { return !patcher.pending_patches.empty(); });
    } else if (auto writable = platform::check_writable_folder(session.config.game_dir);
               !writable) {
        return fail_sequence(session, "Error: ", writable.error());
    }

    if (*pending) {
        if (front_end == FrontEnd::Window) {
            session.patcher->with([&](update::Patcher& patcher) {
                session.progress->set_phase_and_status(
                    {TaskPhase::Kind::Updating, {}},
                    fmt::format(
                        "Found {} patch(es) to apply ({:.2f} MB). Starting download...",
                        patcher.pending_patches.size(),
                        static_cast<double>(update::download_bytes(patcher.pending_patches)) /
                            1048576.0));
            });
        } else {
            session.progress->set_phase({TaskPhase::Kind::Updating, {}});
        }
        auto applied = update::apply_patches(
            session.patcher, *session.progress, *session.http_client, *session.hasher,
            net::download_client_options(), platform::removals_at_exit(), &failed_servers);
        if (!applied)
            return fail_sequence(session, "Download failed: ", applied.error());
    }
    auto checked = check_client(session, failed_servers);
    if (!checked)
        return fail_sequence(session, "Verification failed: ", checked.error());
    run_keys(session);
}

} // namespace qv::frontend
