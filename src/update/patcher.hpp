#pragma once

#include "config/patcher_config.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "protocol/manifest.hpp"
#include "protocol/state.hpp"

#include <optional>
#include <vector>

namespace qv::update {

inline constexpr const char* k_patcher_target = "quorvane_patcher::patcher";

// What the update check and the patch run work on. Each front end builds one and shares it
// with its background work behind one lock.
struct Patcher {
    config::PatcherConfig config;
    std::vector<protocol::PatchEntry> pending_patches;
    std::optional<protocol::Manifest> manifest;
    protocol::PatcherState state;
};

// Copies the configuration and loads the state file from its game directory.
Patcher make_patcher(const config::PatcherConfig& config);

// Sets the patcher's last applied id (kept even when the write fails) and rewrites the state file
// from it.
Result<> save_applied_id(Patcher& patcher, std::uint32_t id);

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
