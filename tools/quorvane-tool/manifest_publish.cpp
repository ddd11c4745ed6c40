#include "manifest_publish.hpp"

#include "base/base64.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "protocol/manifest_trust.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

namespace qv::tool {

namespace {

// symlink_status does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    std::error_code code;
    return std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(path), code));
}

// The lines of the signature file that verify `manifest` under one of `public_keys`, and the
// other signatures. A line that is no base64 at all is left out: a patcher refuses a file with one.
struct SignatureLines {
    std::vector<std::string> by_keys;
    std::vector<std::string> others;
};

SignatureLines sort_lines(const std::string& manifest, const std::string& signatures,
                          const std::vector<std::string>& public_keys) {
    SignatureLines lines;
    for (std::string_view line : protocol::signature_lines(signatures)) {
        if (protocol::check_manifest_signature(manifest, line, public_keys))
            lines.by_keys.emplace_back(line);
        else if (base64_decode(line))
            lines.others.emplace_back(line);
    }
    return lines;
}

Result<> replace_file(const std::string& path, const std::string& content) {
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(path_from_utf8(path)));
    QV_TRY(file.write(content));
    return file.commit();
}

// The public keys the tool signed the current manifest with, beside it: a signature file cannot
// tell whose its signatures are, so a change signed without one of them is told apart by this.
std::string signing_keys_path(const std::string& manifest_path) {
    return manifest_path + ".keys";
}

std::vector<std::string> read_signing_keys(const std::string& manifest_path) {
    std::vector<std::string> keys;
    auto text = platform::read_file(path_from_utf8(signing_keys_path(manifest_path)),
                                    protocol::k_max_signature_size);
    if (!text)
        return keys; // none recorded: a manifest signed before, or by hand
    for (std::string_view line : protocol::signature_lines(*text))
        keys.emplace_back(line);
    return keys;
}

struct SigningKeys {
    std::vector<std::string> signing; // the new manifest's
    std::vector<std::string> dropped; // signed the current one and cannot sign the new one
};

// Of the keys that signed the current manifest and are not given: over the same text their
// signatures stay, and they keep signing; over a changed text they are dropped.
SigningKeys follow_signing_keys(const std::vector<std::string>& recorded,
                                const std::string& current, const std::string& signatures,
                                bool same_text, const std::vector<std::string>& given) {
    SigningKeys keys{.signing = given, .dropped = {}};
    for (const std::string& key : recorded) {
        if (std::ranges::find(given, key) != given.end() ||
            !protocol::check_manifest_signature(current, signatures, {key}))
            continue;
        (same_text ? keys.signing : keys.dropped).push_back(key);
    }
    return keys;
}

// A signed manifest that patchers will refuse within days is said at once, while there is time to
// sign it again.
void warn_when_expiring(const std::string& manifest_path, const std::string& text) {
    auto expiry = protocol::manifest_expiry(text);
    auto notice = expiry && *expiry
                      ? protocol::expiry_notice(**expiry, std::chrono::system_clock::now())
                      : std::nullopt;
    if (notice)
        std::fprintf(stderr,
                     "Warning: %s %s: patchers refuse it from then on. Sign it again before "
                     "(quorvane-tool manifest sign %s --key KEY --expires-in DAYS)\n",
                     manifest_path.c_str(), notice->c_str(), manifest_path.c_str());
}

} // namespace

Result<> check_signed_by(const std::string& manifest_path,
                         const std::vector<std::string>& key_paths) {
    std::string signatures = signature_path(manifest_path);
    if (!exists(signatures) || !exists(manifest_path))
        return {};
    if (key_paths.empty())
        return fail("{} is signed ({}): give --key to sign the manifest this writes, or players' "
                    "patchers would refuse it",
                    manifest_path, signatures);
    std::vector<std::string> public_keys;
    for (const std::string& key_path : key_paths) {
        QV_TRY_ASSIGN(std::string public_key, public_key_of(key_path));
        public_keys.push_back(std::move(public_key));
    }
    QV_TRY_ASSIGN(std::string manifest, platform::read_file(path_from_utf8(manifest_path)));
    QV_TRY_ASSIGN(std::string signature,
                  platform::read_file(path_from_utf8(signatures), protocol::k_max_signature_size));
    if (auto checked = protocol::check_manifest_signature(manifest, signature, public_keys);
        !checked) {
        std::string keys = fmt::format("{}", fmt::join(key_paths, " or "));
        std::string key_options = fmt::format("--key {}", fmt::join(key_paths, " --key "));
        return fail("{} is not the manifest {} signed: {}. Someone may have changed it on the "
                    "file host, and signing it now would make every patcher install what they "
                    "put there. Compare it with your own records entry by entry; if every entry "
                    "is yours (or it was signed with another key of yours), run quorvane-tool "
                    "manifest sign {} {} --trust-current, then this again",
                    manifest_path, keys, checked.error(), manifest_path, key_options);
    }
    return {};
}

Result<> publish_manifest(const std::string& manifest_path, const std::string& text,
                          const std::optional<SignedManifest>& signed_manifest) {
    if (!signed_manifest)
        return replace_file(manifest_path, text);
    std::string signatures = signature_path(manifest_path);
    std::vector<std::string> lines;
    SigningKeys keys{.signing = signed_manifest->public_keys, .dropped = {}};
    if (exists(manifest_path) && exists(signatures)) {
        QV_TRY_ASSIGN(std::string current, platform::read_file(path_from_utf8(manifest_path)));
        QV_TRY_ASSIGN(std::string listed, platform::read_file(path_from_utf8(signatures),
                                                              protocol::k_max_signature_size));
        SignatureLines sorted = sort_lines(current, listed, signed_manifest->public_keys);
        keys = follow_signing_keys(read_signing_keys(manifest_path), current, listed,
                                   current == text, signed_manifest->public_keys);
        // Over the same text, the keys' new signatures stand for their old ones.
        lines = current == text ? std::move(sorted.others) : std::move(sorted.by_keys);
    }
    lines.insert(lines.end(), signed_manifest->signatures.begin(),
                 signed_manifest->signatures.end());
    std::string signature_text = protocol::encode_signature_lines(lines);
    if (signature_text.size() > protocol::k_max_signature_size)
        return fail("{} would hold {} signatures in {} bytes, more than patchers read ({}): "
                    "remove the lines of keys players no longer need from it, then run this again",
                    signatures, lines.size(), signature_text.size(),
                    protocol::k_max_signature_size);
    QV_TRY(replace_file(signatures, signature_text));
    // The keys file has the signature file's form, one public key a line.
    QV_TRY(replace_file(signing_keys_path(manifest_path),
                        protocol::encode_signature_lines(keys.signing)));
    QV_TRY(replace_file(manifest_path, text));
    for (const std::string& key : keys.dropped)
        std::fprintf(stderr,
                     "Warning: %s was signed with the key %s too, which was not given (--key): "
                     "the changed manifest is not signed with it, and a patcher that knows only "
                     "that key refuses it. Sign with every key players' patchers know until they "
                     "have all updated\n",
                     manifest_path.c_str(), key.c_str());
    warn_when_expiring(manifest_path, text);
    return {};
}

} // namespace qv::tool
