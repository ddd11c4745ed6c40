#include "service/live_auth.hpp"

#include "base/text.hpp"

#include <cstdio>

namespace qv::service {

namespace {

std::optional<platform::FileStamp> stamp_of(const std::filesystem::path& path) {
    auto file = platform::File::open_read(path);
    if (!file)
        return std::nullopt;
    auto stamp = file->stamp();
    return stamp ? std::optional(*stamp) : std::nullopt;
}

} // namespace

LiveAuth::LiveAuth(std::filesystem::path config_file, std::filesystem::path manifest)
    : m_config_file(std::move(config_file)), m_manifest(std::move(manifest)), m_instance([] {
          static std::atomic<std::uint64_t> instances{0};
          return ++instances;
      }()) {
}

Result<std::unique_ptr<LiveAuth>> LiveAuth::open(std::filesystem::path config_file,
                                                 std::filesystem::path manifest) {
    std::unique_ptr<LiveAuth> live(new LiveAuth(std::move(config_file), std::move(manifest)));
    live->m_loaded_stamps = live->current_stamps();
    QV_TRY_ASSIGN(auto decider, live->load());
    live->m_expiry = decider->manifest_expiry();
    live->m_decider.store(std::move(decider));
    live->m_generation = 1;
    std::lock_guard lock(live->m_reloading);
    live->warn_of_expiry(std::chrono::system_clock::now());
    return live;
}

LiveAuth::Stamps LiveAuth::current_stamps() const {
    return {stamp_of(m_config_file), stamp_of(m_manifest)};
}

Result<std::shared_ptr<const AuthDecider>> LiveAuth::load() const {
    std::optional<std::filesystem::path> manifest;
    if (m_loaded_stamps.manifest)
        manifest = m_manifest;
    auto config = load_server_config(m_config_file, manifest);
    if (!config)
        return std::unexpected(config.error());
    return std::make_shared<const AuthDecider>(std::move(*config));
}

bool LiveAuth::reload(bool force) {
    std::lock_guard lock(m_reloading);
    warn_of_expiry(std::chrono::system_clock::now());
    Stamps stamps = current_stamps();
    if (!force && stamps == m_loaded_stamps)
        return false;
    // Stamps first, then the files: a change made while they are read is seen at the next check.
    m_loaded_stamps = stamps;
    auto decider = load();
    if (!decider) {
        ++m_failed_reloads;
        std::fprintf(stderr,
                     "Reload failed, still answering with hash set %llu: %s (config %s, manifest "
                     "%s); fix the file, it is read again when it changes\n",
                     static_cast<unsigned long long>(m_generation.load()),
                     escape_control_characters(decider.error().message()).c_str(),
                     path_text(m_config_file).c_str(), path_text(m_manifest).c_str());
        return false;
    }
    m_expiry = (*decider)->manifest_expiry();
    m_decider.store(std::move(*decider));
    std::uint64_t generation = ++m_generation;
    std::fprintf(stderr, "Loaded hash set %llu (config %s, manifest %s)\n",
                 static_cast<unsigned long long>(generation), path_text(m_config_file).c_str(),
                 path_text(m_manifest).c_str());
    warn_of_expiry(std::chrono::system_clock::now());
    return true;
}

void LiveAuth::warn_of_expiry(std::chrono::system_clock::time_point now) {
    m_expiry_seconds = m_expiry ? m_expiry->time.time_since_epoch().count() : k_no_expiry;
    auto notice = m_expiry ? protocol::expiry_notice(*m_expiry, now) : std::nullopt;
    // The notice without its countdown: "expires at T" once, then "expired at T" once.
    std::string said = notice ? notice->substr(0, notice->find(',')) : std::string();
    if (said == m_expiry_warned)
        return;
    m_expiry_warned = said;
    if (notice)
        std::fprintf(stderr,
                     "Warning: the manifest %s %s: patchers refuse it from then on. Sign it again "
                     "(quorvane-tool manifest sign %s --key KEY --expires-in DAYS); the service "
                     "reads it again by itself\n",
                     path_text(m_manifest).c_str(), notice->c_str(), path_text(m_manifest).c_str());
}

std::optional<std::int64_t> LiveAuth::manifest_expiry() const {
    std::int64_t seconds = m_expiry_seconds.load();
    return seconds == k_no_expiry ? std::nullopt : std::optional(seconds);
}

const AuthDecider& LiveAuth::current() {
    // Each thread keeps the decider it last used while the generation stays the same: taking it
    // from the shared pointer at every request would have every thread write the same cache line.
    struct Held {
        std::uint64_t instance = 0;
        std::uint64_t generation = 0;
        std::shared_ptr<const AuthDecider> decider;
    };
    thread_local Held held;
    std::uint64_t generation = m_generation.load(std::memory_order_acquire);
    if (held.instance != m_instance || held.generation != generation || !held.decider) {
        held.decider = m_decider.load();
        held.instance = m_instance;
        held.generation = generation;
    }
    return *held.decider;
}

AuthAnswer LiveAuth::decide(std::string_view timestamp, std::string_view signature,
                            std::string_view body, std::int64_t now) {
    AuthAnswer answer = current().decide(timestamp, signature, body, now);
    // A hash the set does not know may be one a release published a moment ago: two stats tell.
    // A refusal costs a signature check and a decoding already, so this adds little to it.
    bool unknown_hash = answer.refusal == "unknown_exe" || answer.refusal == "unknown_grf";
    if (unknown_hash && reload())
        answer = current().decide(timestamp, signature, body, now);
    return answer;
}

} // namespace qv::service
