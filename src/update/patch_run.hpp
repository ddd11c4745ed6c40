#pragma once

#include "base/error.hpp"
#include "base/shared.hpp"
#include "hashing/file_hasher.hpp"
#include "net/client_settings.hpp"
#include "net/http.hpp"
#include "platform/files.hpp"
#include "update/patcher.hpp"
#include "update/progress.hpp"
#include "update/sources.hpp"

#include <cstdint>
#include <span>

namespace qv::update {

// What a run over `entries` downloads: the size of every "file" entry and the patch size of every
// "grf" entry ("delete" entries download nothing).
std::uint64_t download_bytes(std::span<const protocol::PatchEntry> entries);

// Applies the pending patches in order: downloads and verifies "file" and "grf" entries, merges
// GRF patches, removes the files of "delete" entries, saves the highest finished id after each
// entry, then checks the manifest's file_hashes. Publishes its progress in `progress`. The
// backups of rebuilt archives are left to `removals`. The servers that fail are noted in
// `failed_servers` (the run's own, when absent), and asked last by the downloads after them.
Result<> apply_patches(const SharedPtr<Patcher>& patcher, UpdateProgress& progress,
                       const net::HttpClient& client, hashing::FileHasher& hasher,
                       const net::ClientOptions& download_options = net::download_client_options(),
                       platform::DeferredRemovals& removals = platform::removals_at_exit(),
                       FailedServers* failed_servers = nullptr);

} // namespace qv::update
