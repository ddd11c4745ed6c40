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

// Replaces the manifest with `text`. A signed one is published in three steps, so that a player
// who fetches the manifest and its signature at any moment (or one of them from a cache) finds a
// pair that verifies: first the signature file lists the signatures of the current manifest and
// of the new one, then the manifest is replaced, then the new signature stands alone.
Result<> publish_manifest(const std::string& manifest_path, const std::string& text,
                          const std::optional<SignedManifest>& signed_manifest);

// Ends a publication that was stopped after the manifest was replaced: the signature file keeps
// only the lines that verify the manifest under `public_key`. Returns whether it changed.
Result<bool> finish_publication(const std::string& manifest_path, const std::string& public_key);

} // namespace qv::tool
