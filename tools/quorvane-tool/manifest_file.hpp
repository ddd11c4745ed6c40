#pragma once

#include "base/error.hpp"
#include "protocol/manifest.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::tool {

using Json = protocol::ManifestJson;

// Reads a manifest, refusing one the patcher would refuse.
Result<Json> load_manifest(const std::string& manifest_path);

// The text a manifest is published as, once the patcher's own decoder accepts it.
Result<std::string> manifest_text(const Json& manifest);

// Checks the manifest as the patcher reads it, then replaces the file at once.
Result<> save_manifest(const std::string& manifest_path, const Json& manifest);

// One above the highest patch id (an error when the highest is the largest there is).
Result<std::uint32_t> next_patch_id(const Json& manifest);

// Adds the mirrors `specs` name ("PREFIX=ALTERNATIVE", each an http(s) URL prefix; an https
// prefix only takes https alternatives) to the manifest's "mirrors", each alternative once.
// Returns how many were new.
Result<std::size_t> add_mirrors(Json& manifest, const std::vector<std::string>& specs);

// The news the text file `news_path` holds, for the manifest's "news": read as UTF-8 (a leading
// byte-order mark dropped, Windows line ends taken as line feeds, blank lines at the end dropped)
// and refused, naming the file, when protocol::check_news refuses it.
Result<std::string> read_news_file(const std::string& news_path);

// Sets the manifest's "news" to `news`, or removes it when `news` is empty.
void set_news(Json& manifest, const std::string& news);

// "MANIFEST.sig": where the signature players check is published.
std::string signature_path(const std::string& manifest_path);

struct SignedManifest {
    std::string text; // with "expires" set when asked for
    // One signature of `text` per key, and the keys' public halves (base64 DER, as the build
    // setting names them), in the order the keys were given.
    std::vector<std::string> signatures;
    std::vector<std::string> public_keys;
};

// Signs the manifest's text with each PEM ECDSA P-256 key of `key_paths` (a key given twice signs
// once), first setting "expires" to `expires_in_days` from now when given.
Result<SignedManifest> sign_manifest(const std::vector<std::string>& key_paths, std::string text,
                                     std::optional<unsigned> expires_in_days);

// The public half of the PEM key at `key_path`, as the build setting names it.
Result<std::string> public_key_of(const std::string& key_path);

} // namespace qv::tool
