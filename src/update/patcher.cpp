#include "update/patcher.hpp"

#include "base/log.hpp"
#include "update/manifest_fetch.hpp"

#include <algorithm>

namespace qv::update {

Patcher make_patcher(const config::PatcherConfig& config) {
    return Patcher{
        .config = config,
        .pending_patches = {},
        .manifest = std::nullopt,
        .state = protocol::load_state(config.game_dir),
    };
}

Result<> save_applied_id(Patcher& patcher, std::uint32_t id) {
    patcher.state.last_applied_patch_id = id;
    return protocol::save_state(patcher.config.game_dir, patcher.state);
}

Result<bool> check_for_updates(Patcher& patcher, const net::HttpClient& client,
                               const net::ClientOptions& options) {
    QV_LOG_INFO(k_patcher_target, "Checking for updates from: {}", patcher.config.manifest_url);
    QV_TRY_ASSIGN(
        protocol::Manifest manifest,
        fetch_manifest(client, manifest_sources(patcher.config.manifest_url), options,
                       protocol::ManifestTrust{.public_keys = patcher.config.manifest_public_keys,
                                               .signatures_required =
                                                   patcher.config.manifest_signatures_required}));

    patcher.manifest = std::move(manifest);
    select_pending(patcher);
    return !patcher.pending_patches.empty();
}

namespace {

std::uint32_t highest_id(const protocol::Manifest& manifest) {
    std::uint32_t highest = 0;
    for (const protocol::PatchEntry& entry : manifest.patches)
        highest = std::max(highest, entry.id());
    return highest;
}

} // namespace

bool manifest_behind_installation(const Patcher& patcher) {
    return patcher.manifest && highest_id(*patcher.manifest) < patcher.state.last_applied_patch_id;
}

void select_pending(Patcher& patcher) {
    std::uint32_t last = patcher.state.last_applied_patch_id;
    QV_LOG_INFO(k_patcher_target, "Last applied patch ID: {}", last);
    if (manifest_behind_installation(patcher))
        QV_LOG_WARN(k_patcher_target,
                    "The manifest's highest patch ID is {}, below the {} this installation has "
                    "applied: no patch of it will be applied and no file repaired from it, as it "
                    "is older than the installation (a stale or replayed copy; is {} the "
                    "server's current manifest?)",
                    highest_id(*patcher.manifest), last, patcher.config.manifest_url);

    std::vector<protocol::PatchEntry> pending;
    std::vector<protocol::PatchEntry> sorted = patcher.manifest->patches;
    std::ranges::stable_sort(sorted, {},
                             [](const protocol::PatchEntry& entry) { return entry.id(); });
    for (protocol::PatchEntry& entry : sorted) {
        if (entry.id() > last) {
            QV_LOG_INFO(k_patcher_target, "Patch ID {} needs to be applied", entry.id());
            pending.push_back(std::move(entry));
        } else {
            QV_LOG_DEBUG(k_patcher_target, "Patch ID {} already applied, skipping", entry.id());
        }
    }
    QV_LOG_INFO(k_patcher_target, "Found {} patch(es) that need to be applied", pending.size());
    patcher.pending_patches = std::move(pending);
}

} // namespace qv::update
