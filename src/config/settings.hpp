#pragma once

#include <string>

namespace qv::config {

// The settings built into the program at configure time. Each can be overridden at run time by
// the environment variable of the same name (staging servers, tests, the demo).
std::string manifest_url();     // QUORVANE_MANIFEST_URL
std::string auth_base_url();    // QUORVANE_AUTH_BASE_URL
std::string website_url();      // QUORVANE_WEBSITE_URL
std::string auth_signing_key(); // QUORVANE_AUTH_SIGNING_KEY, 64 characters
// QUORVANE_MANIFEST_PUBLIC_KEYS: base64 DER public keys, comma-separated; empty: unsigned
std::string manifest_public_keys();

} // namespace qv::config
