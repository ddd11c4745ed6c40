#pragma once

#include "config/patcher_config.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "update/manifest.hpp"
#include "update/state.hpp"

#include <optional>
#include <vector>

namespace qv::update {

inline constexpr const char* k_patcher_target = "quorvane_patcher::patcher";

// What the update check and the patch run work on. Each front end builds one and shares it
// with its background work behind one lock.
struct Patcher {
    config::PatcherConfig config;
    std::vector<PatchEntry> pending_patches;
    std::optional<Manifest> manifest;
    PatcherState state;
};

// Copies the configuration and loads the state file from its game directory.
Patcher make_patcher(const config::PatcherConfig& config);

// Fetches the manifest and selects, in ascending id order (stable), the patches newer than the
// last applied one. Returns whether any are pending; on error the patcher is unchanged.
Result<bool> check_for_updates(Patcher& patcher, const net::HttpClient& client,
                               const net::ClientOptions& options = net::manifest_client_options());

// Selects from the patcher's manifest, in ascending id order (stable), the patches newer than the
// last applied one, logging each.
void select_pending(Patcher& patcher);

// Whether the patcher's manifest is older than the installation: its highest patch id is below
// the saved one. Nothing in the game folder is changed from such a manifest (a copy a cache still
// holds, or one replayed while its signature is valid, would take the files back to its release).
bool manifest_behind_installation(const Patcher& patcher);

} // namespace qv::update
