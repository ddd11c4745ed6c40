#pragma once

#include "base/error.hpp"
#include "net/http.hpp"
#include "protocol/manifest.hpp"
#include "protocol/manifest_trust.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

// Fetches and decodes the manifest; with trust's keys set, its signature and expiry are checked.
Result<protocol::Manifest> fetch_manifest(const net::HttpClient& client, const std::string& url,
                                          const net::ClientOptions& options,
                                          const protocol::ManifestTrust& trust = {});

// The manifest URLs a setting names, in order: separated by spaces or semicolons.
std::vector<std::string> manifest_sources(std::string_view setting);

// Fetches the manifest from each of `sources` in turn until one gives a manifest this patcher can
// use (the manifest and its signature always from the same source), logging why each one before
// it could not; the last source's error otherwise. A source with another behind it gets
// net::k_fallback_after to connect and between bytes.
Result<protocol::Manifest> fetch_manifest(const net::HttpClient& client,
                                          std::span<const std::string> sources,
                                          const net::ClientOptions& options,
                                          const protocol::ManifestTrust& trust = {});

} // namespace qv::update
