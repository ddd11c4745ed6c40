#pragma once

#include "platform/files.hpp"
#include "service/auth_decider.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::service {

// The decider of the config file and the manifest as they are now. When either file changes
// (checked at most once a second by the service, at once on SIGHUP, and whenever a request names
// a hash the current set does not know, so a player updated by a release that was just published
// is never refused), both are read again and the new decider replaces the old in one step: a
// request sees the old sets or the new ones, never a mix. A file that does not load keeps the old
// decider, and the reason is said on stderr.
class LiveAuth {
public:
    // Fails when the files do not load now (the service does not start without a decider).
    // `manifest` may be missing at start: its hashes count once it appears.
    static Result<std::unique_ptr<LiveAuth>> open(std::filesystem::path config_file,
                                                  std::filesystem::path manifest);

    AuthAnswer decide(std::string_view timestamp, std::string_view signature, std::string_view body,
                      std::int64_t now);

    // The current decider's refusal of an unsigned body (AuthDecider::refuse_unsigned).
    std::optional<AuthAnswer> refuse_unsigned(std::string_view timestamp,
                                              std::string_view signature, std::string_view body,
                                              std::int64_t now) {
        return current().refuse_unsigned(timestamp, signature, body, now);
    }

    // Reads both files again when a stamp changed (`force`: in any case). True when a new
    // decider is in use.
    bool reload(bool force = false);

    // 1 for the decider loaded at start, one more for each one that replaced it.
    std::uint64_t generation() const { return m_generation.load(); }
    std::uint64_t failed_reloads() const { return m_failed_reloads.load(); }
    // The loaded manifest's "expires" in seconds since 1970, if it has one.
    std::optional<std::int64_t> manifest_expiry() const;

private:
    struct Stamps {
        std::optional<platform::FileStamp> config, manifest;
        bool operator==(const Stamps&) const = default;
    };
    LiveAuth(std::filesystem::path config_file, std::filesystem::path manifest);
    Stamps current_stamps() const;
    Result<std::shared_ptr<const AuthDecider>> load() const;
    const AuthDecider& current();
    // Says on stderr when the loaded manifest comes within k_expiry_warning_time of its
    // "expires" and when it passes it, once each per manifest. Called under m_reloading.
    void warn_of_expiry(std::chrono::system_clock::time_point now);

    const std::filesystem::path m_config_file, m_manifest;
    const std::uint64_t m_instance; // tells this service's deciders from another's
    std::mutex m_reloading;
    Stamps m_loaded_stamps; // guarded by m_reloading
    std::atomic<std::shared_ptr<const AuthDecider>> m_decider;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::uint64_t> m_failed_reloads{0};
    static constexpr std::int64_t k_no_expiry = INT64_MIN;
    std::atomic<std::int64_t> m_expiry_seconds{k_no_expiry};
    std::optional<protocol::Expiry> m_expiry; // guarded by m_reloading
    std::string m_expiry_warned;              // the last notice given, guarded by m_reloading
};

} // namespace qv::service
