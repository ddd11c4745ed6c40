#pragma once

#include "base/error.hpp"
#include "manifest_file.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qv::tool {

// How a changed manifest reaches the file host.

// Whoever controls the file host can edit a signed manifest; signing a change on top of that
// would make players install what they put there. So a manifest with a signature beside it is
// changed only once that signature is checked with the public half of one of `key_paths` (the
// keys the change is signed with), and never without a key. The error says what to do.
Result<> check_signed_by(const std::string& manifest_path,
                         const std::vector<std::string>& key_paths);

// Replaces the manifest with `text`. A signed one is published so that a player who fetches the
// manifest and its signature file at any moment, or one of them from a cache that holds it a
// release older than the other, finds a signature that verifies: first the signature file lists
// the current manifest's signatures and the new one's, then the manifest is replaced. Of the
// current signatures, those the signing keys made over the current manifest stay until the next
// change drops them; when the text does not change, every other line stays too (whatever it
// verified, it still does: another key's signature, added by hand or by an earlier sign). A key
// that is not given cannot sign a changed text: its signature goes with the change, and a key
// the tool signed the current manifest with (MANIFEST.keys lists them) is named in a warning.
// So is a signed manifest left to expire within update::k_expiry_warning_time (or expired).
Result<> publish_manifest(const std::string& manifest_path, const std::string& text,
                          const std::optional<SignedManifest>& signed_manifest);

} // namespace qv::tool
