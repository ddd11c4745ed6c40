#pragma once

#include "base/error.hpp"
#include "manifest_file.hpp"

#include <optional>
#include <string>

namespace qv::tool {

// How a changed manifest reaches the file host.

// Whoever controls the file host can edit a signed manifest; signing a change on top of that
// would make players install what they put there. So a manifest with a signature beside it is
// changed only once that signature is checked with the public half of `key_path` (the key the
// change is signed with), and never without a key. The error says what to do.
Result<> check_signed_by(const std::string& manifest_path, const std::string& key_path);

// Replaces the manifest with `text`. A signed one is published so that a player who fetches the
// manifest and its signature file at any moment, or one of them from a cache that holds it a
// release older than the other, finds a signature that verifies: first the signature file lists
// the current manifest's signature and the new one's, then the manifest is replaced. The
// previous manifest's signature stays until the next change drops it.
Result<> publish_manifest(const std::string& manifest_path, const std::string& text,
                          const std::optional<SignedManifest>& signed_manifest);

} // namespace qv::tool
