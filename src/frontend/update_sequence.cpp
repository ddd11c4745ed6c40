#include "frontend/update_sequence.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "config/settings.hpp"
#include "keys/key_step.hpp"
#include "net/rate_limit.hpp"
#include "platform/files.hpp"
#include "update/download_limit.hpp"
#include "update/news.hpp"
#include "update/patch_run.hpp"
#include "update/repair.hpp"
#include "update/run_report.hpp"

#include <atomic>
#include <chrono>

namespace qv::frontend {

namespace {

std::atomic<bool> g_full_check_requested{false};
// Set once by main before any session is made.
std::optional<std::uint64_t> g_chosen_download_limit;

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
                                     update::FailedServers& failed_servers,
                                     const net::ClientOptions& downloads) {
    return update::RepairContext{.client = *session.http_client,
                                 .manifest = *patcher.manifest,
                                 .game_dir = session.config.game_dir,
                                 .hasher = *session.hasher,
                                 .progress = *session.progress,
                                 .options = downloads,
                                 .retry_delays = update::k_retry_delays,
                                 .game_exe = session.config.game_exe,
                                 .installed_id = patcher.state.last_applied_patch_id,
                                 .removals = &platform::removals_at_exit(),
                                 .failed_servers = &failed_servers};
}

// A folder without the game and without a state file is a new player's: with a client index,
// the whole client is installed from it, and the patcher starts where the index ends.
bool is_new_installation(const UpdateSession& session, const protocol::Manifest& manifest) {
    std::error_code code;
    return manifest.client_index &&
           !std::filesystem::exists(protocol::state_file_path(session.config.game_dir), code) &&
           !std::filesystem::exists(config::game_exe_path(session.config), code);
}

// The downloads' options for this run: capped at the player's limit, else the manifest's.
net::ClientOptions download_options(const UpdateSession& session) {
    net::ClientOptions options = net::download_client_options();
    std::uint64_t cap = session.patcher->with([&](update::Patcher& patcher) {
        return update::run_download_limit(session.player_download_limit, *patcher.manifest);
    });
    if (cap == 0)
        return options;
    options.rate_limit = std::make_shared<net::RateLimit>(cap);
    QV_LOG_INFO(k_app_target, "Downloads are capped at {} ({})", net::rate_text(cap),
                session.player_download_limit ? "the player's /limit"
                                              : "the manifest's download_limit");
    return options;
}

// Written only into a game folder the run has found to be one (an install was allowed there, or
// it held the game already), never beside a patcher started from elsewhere.
void remember_download_limit(const UpdateSession& session) {
    if (!session.remember_download_limit || !session.player_download_limit)
        return;
    if (auto saved = update::save_player_download_limit(session.config.game_dir,
                                                        *session.player_download_limit);
        !saved)
        QV_LOG_WARN(k_app_target, "The download limit is not remembered for the next runs: {}",
                    saved.error());
}

Result<> install_client(const UpdateSession& session, update::FailedServers& failed_servers,
                        const net::ClientOptions& downloads) {
    return session.patcher->with([&](update::Patcher& patcher) -> Result<> {
        const protocol::Manifest& manifest = *patcher.manifest;
        QV_TRY(config::check_install_folder(session.config));
        QV_TRY(platform::check_writable_folder(session.config.game_dir));
        QV_LOG_INFO(update::k_repair_target,
                    "No game in {}: installing the client from the client index",
                    path_text(session.config.game_dir));
        session.progress->set_phase_and_status({TaskPhase::Kind::Installing, {}},
                                               "Installing the game...");
        QV_TRY_ASSIGN(protocol::ClientIndex index,
                      update::fetch_client_index(
                          *session.http_client, manifest, net::manifest_client_options(),
                          &failed_servers, session.config.game_dir, session.hasher->cache_key()));
        // The game executable comes last, once the state says where the client is: a folder
        // without it is an install that has not finished, which the next run continues.
        update::RepairContext context = repair_context(session, patcher, failed_servers, downloads);
        context.installing = true;
        QV_TRY(update::check_and_repair(context, update::CheckScope::Everything, &index));
        QV_TRY(update::save_applied_id(patcher, index.last_id));
        update::select_pending(patcher);
        return {};
    });
}

// With a client index, the vouched files (or all of them) are checked on every run and
// repaired where they differ; without one, the patch run's final check is the only one.
Result<> check_client(const UpdateSession& session, update::FailedServers& failed_servers,
                      const net::ClientOptions& downloads) {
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
        QV_TRY(update::check_and_repair(repair_context(session, patcher, failed_servers, downloads),
                                        scope));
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

void choose_download_limit(std::uint64_t bytes_per_second) {
    g_chosen_download_limit = bytes_per_second;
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
    session.remember_download_limit = g_chosen_download_limit.has_value();
    session.player_download_limit = g_chosen_download_limit
                                        ? g_chosen_download_limit
                                        : update::load_player_download_limit(config.game_dir);
    platform::set_game_executable(config::game_exe_path(config));
    return session;
}

namespace {

// The kind a run report gives a failed run, by the step whose status the run ended with.
std::string_view failure_kind(std::string_view status) {
    constexpr std::pair<std::string_view, std::string_view> k_kinds[] = {
        {"Error: ", "update_check"},
        {"Installation failed: ", "install"},
        {"Download failed: ", "download"},
        {"Verification failed: ", "verify"},
    };
    for (auto [prefix, kind] : k_kinds) {
        if (status.starts_with(prefix))
            return kind;
    }
    return "auth"; // the key step's own texts
}

// The host (and port) of a URL, without any user name: what a report says of its server.
std::string url_host(std::string_view url) {
    std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::size_t at = rest.rfind('@');
    return std::string(at == std::string_view::npos ? rest : rest.substr(at + 1));
}

// The reports of this process's runs, sent from their own threads; the last one is waited for
// at the program's end (its time-out bounds that), never before the game starts.
update::ReportSender& report_sender() {
    static update::ReportSender sender;
    return sender;
}

// Gathers a run's facts and sends its report when the run ends, whatever way it ends.
class RunReporter {
public:
    explicit RunReporter(const UpdateSession& session)
        : m_session(session), m_started(std::chrono::steady_clock::now()) {}
    RunReporter(const RunReporter&) = delete;
    RunReporter& operator=(const RunReporter&) = delete;
    ~RunReporter() { send(); }

    // The run found the folder to be a game folder: an installation id may be written there.
    void found_game_folder() { m_game_folder = true; }

private:
    void send() {
        const config::PatcherConfig& config = m_session.config;
        if (config.auth_base_url.empty())
            return;
        std::optional<std::string> installation =
            m_game_folder ? update::installation_id(config.game_dir).value_or("")
                          : update::load_installation_id(config.game_dir);
        if (!installation || installation->empty())
            return; // nothing to name it by without writing outside a game folder
        update::ProgressSnapshot snapshot = m_session.progress->snapshot();
        protocol::Report report;
        report.success = snapshot.phase.kind == TaskPhase::Kind::Ready;
        if (!report.success)
            report.error_kind = std::string(failure_kind(snapshot.status));
        report.bytes = snapshot.transfer.done;
        report.seconds =
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - m_started)
                                           .count());
        report.server = url_host(config.manifest_url);
        report.installation = *installation;
        m_session.patcher->with([&](update::Patcher& patcher) {
            report.saved_id = patcher.state.last_applied_patch_id;
            if (patcher.manifest && !patcher.manifest->patches.empty()) {
                std::uint32_t newest = 0;
                for (const auto& entry : patcher.manifest->patches)
                    newest = std::max(newest, entry.id());
                report.release_id = newest;
            }
        });
        report_sender().send(*m_session.http_client, config.auth_base_url, std::move(report),
                             config::auth_signing_key());
    }

    const UpdateSession& m_session;
    std::chrono::steady_clock::time_point m_started;
    bool m_game_folder = false;
};

void run_steps(const UpdateSession& session, FrontEnd front_end, RunReporter& reporter);

} // namespace

void run_update_sequence(const UpdateSession& session, FrontEnd front_end) {
    RunReporter reporter(session);
    run_steps(session, front_end, reporter);
}

void wait_for_run_reports() {
    report_sender().wait();
}

namespace {

void run_steps(const UpdateSession& session, FrontEnd front_end, RunReporter& reporter) {
    if (front_end == FrontEnd::Window)
        session.progress->set_status("Fetching patch manifest...");

    auto pending = session.patcher->with([&](update::Patcher& patcher) {
        return update::check_for_updates(patcher, *session.http_client);
    });
    if (!pending)
        return fail_sequence(session, "Error: ", pending.error());
    session.patcher->with([&](update::Patcher& patcher) {
        if (patcher.manifest && patcher.manifest->news)
            session.progress->set_news(*patcher.manifest->news,
                                       update::news_release(*patcher.manifest));
    });
    // A server that failed once this run is asked last by everything after it.
    update::FailedServers failed_servers;
    net::ClientOptions downloads = download_options(session);
    bool new_installation = session.patcher->with(
        [&](update::Patcher& patcher) { return is_new_installation(session, *patcher.manifest); });
    if (new_installation) {
        auto installed = install_client(session, failed_servers, downloads);
        if (!installed)
            return fail_sequence(session, "Installation failed: ", installed.error());
        pending = session.patcher->with(
            [](update::Patcher& patcher) { return !patcher.pending_patches.empty(); });
    } else if (auto writable = platform::check_writable_folder(session.config.game_dir);
               !writable) {
        return fail_sequence(session, "Error: ", writable.error());
    }
    reporter.found_game_folder();
    remember_download_limit(session);

    if (*pending) {
        if (front_end == FrontEnd::Window) {
            session.patcher->with([&](update::Patcher& patcher) {
                session.progress->set_phase_and_status(
                    {TaskPhase::Kind::Updating, {}},
                    fmt::format("Found {} patch(es) to apply ({}). Starting download...",
                                patcher.pending_patches.size(),
                                size_text(static_cast<double>(
                                              update::download_bytes(patcher.pending_patches)),
                                          2)));
            });
        } else {
            session.progress->set_phase({TaskPhase::Kind::Updating, {}});
        }
        auto applied = update::apply_patches(session.patcher, *session.progress,
                                             *session.http_client, *session.hasher, downloads,
                                             platform::removals_at_exit(), &failed_servers);
        if (!applied)
            return fail_sequence(session, "Download failed: ", applied.error());
    }
    auto checked = check_client(session, failed_servers, downloads);
    if (!checked)
        return fail_sequence(session, "Verification failed: ", checked.error());
    run_keys(session);
}

} // namespace

} // namespace qv::frontend
