#pragma once

#include "config/patcher_config.hpp"
#include "update/manifest.hpp"
#include "update/state.hpp"

#include <optional>
#include <vector>

namespace qv::update {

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

} // namespace qv::update
