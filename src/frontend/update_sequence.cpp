#include "frontend/update_sequence.hpp"

#include "base/log.hpp"
#include "config/settings.hpp"
#include "keys/key_step.hpp"
#include "update/patch_run.hpp"

namespace qv::frontend {

namespace {

void fail_sequence(const UpdateSession& session, const char* status_prefix, const Error& error) {
    session.progress->set_phase_and_status(TaskPhase::failed(error.message()),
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
        session.progress->set_phase_and_status(TaskPhase::failed(done.error().failure),
                                               done.error().status);
}

} // namespace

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
        auto applied = update::apply_patches(session.patcher, *session.progress,
                                             *session.http_client, *session.hasher);
        if (!applied)
            return fail_sequence(session, "Download failed: ", applied.error());
    }
    run_keys(session);
}

} // namespace qv::frontend
