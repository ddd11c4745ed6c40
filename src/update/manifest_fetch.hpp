#pragma once

#include "base/error.hpp"
#include "net/http.hpp"
#include "update/manifest.hpp"
#include "update/manifest_trust.hpp"

#include <string>

namespace qv::update {

// Fetches and decodes the manifest; with trust's keys set, its signature and expiry are checked.
Result<Manifest> fetch_manifest(const net::HttpClient& client, const std::string& url,
                                const net::ClientOptions& options, const ManifestTrust& trust = {});

} // namespace qv::update
