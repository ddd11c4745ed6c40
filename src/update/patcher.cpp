#include "update/patcher.hpp"

namespace qv::update {

Patcher make_patcher(const config::PatcherConfig& config) {
    return Patcher{
        .config = config,
        .pending_patches = {},
        .manifest = std::nullopt,
        .state = load_state(config.game_dir),
    };
}

} // namespace qv::update
