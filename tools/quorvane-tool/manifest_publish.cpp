/*
 * Guards and carries out the replacement of a manifest that may have a signature file beside it.
 * check_signed_by belongs before a change: it ties the manifest on disk to the key that will sign
 * the next one. publish_manifest belongs after it and writes the signature file and the manifest
 * in an order that keeps the pair verifiable. Both find the signature file through signature_path.
 */
#include "manifest_publish.hpp"

#include "base/text.hpp"
#include "platform/files.hpp"
#include "update/manifest_trust.hpp"

#include <algorithm>
#include <vector>

namespace qv::tool {

namespace {

// symlink_status does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    std::error_code code;
    return std::filesystem::exists(std::filesystem::symlink_status(path_from_utf8(path), code));
}

// The lines of the signature file that verify `manifest` under `public_key`.
std::vector<std::string> verifying_lines(const std::string& manifest, const std::string& signatures,
                                         const std::string& public_key) {
    std::vector<std::string> lines;
    for (std::string_view line : update::signature_lines(signatures)) {
        // Each line is tried by itself, so one that belongs to another manifest or key is left out
        // without failing the rest.
        if (update::check_manifest_signature(manifest, line, {public_key}))
            lines.emplace_back(line);
    }
    return lines;
}

Result<> replace_file(const std::string& path, const std::string& content) {
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(path_from_utf8(path)));
    QV_TRY(file.write(content));
    return file.commit();
}

std::string lines_text(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace

Result<> check_signed_by(const std::string& manifest_path, const std::string& key_path) {
    std::string signatures = signature_path(manifest_path);
    // Without both files there is no signed manifest to protect, so an unsigned one passes even
    // with no key.
    if (!exists(signatures) || !exists(manifest_path))
        return {};
    if (key_path.empty())
        return fail("{} is signed ({}): give --key to sign the manifest this writes, or players' "
                    "patchers would refuse it",
                    manifest_path, signatures);
    QV_TRY_ASSIGN(std::string public_key, public_key_of(key_path));
    QV_TRY_ASSIGN(std::string manifest, platform::read_file(path_from_utf8(manifest_path)));
    QV_TRY_ASSIGN(std::string signature,
                  platform::read_file(path_from_utf8(signatures), update::k_max_signature_size));
    if (auto checked = update::check_manifest_signature(manifest, signature, {public_key});
        !checked)
        return fail("{} is not the manifest {} signed: {}. Someone may have changed it on the "
                    "file host, and signing it now would make every patcher install what they "
                    "put there. Compare it with your own records entry by entry; if every entry "
                    "is yours (or it was signed with another key of yours), run quorvane-tool "
                    "manifest sign {} --key {} --trust-current, then this again",
                    manifest_path, key_path, checked.error(), manifest_path, key_path);
    return {};
}

Result<> publish_manifest(const std::string& manifest_path, const std::string& text,
                          const std::optional<SignedManifest>& signed_manifest) {
    // The signature file is not touched on this path. Refusing to replace a signed manifest
    // without a key is the work of check_signed_by.
    if (!signed_manifest)
        return replace_file(manifest_path, text);
    std::string signatures = signature_path(manifest_path);
    std::vector<std::string> lines;
    if (exists(manifest_path) && exists(signatures)) {
        QV_TRY_ASSIGN(std::string current, platform::read_file(path_from_utf8(manifest_path)));
        QV_TRY_ASSIGN(std::string listed, platform::read_file(path_from_utf8(signatures),
                                                              update::k_max_signature_size));
        // Keeps the file from growing: with manifest B current and signatures A and B listed,
        // publishing C drops A's line and writes B's and C's.
        lines = verifying_lines(current, listed, signed_manifest->public_key);
    }
    lines.push_back(signed_manifest->signature);
    // Signatures go first. If replacing the manifest then fails, the current one still has its own
    // line in the file.
    QV_TRY(replace_file(signatures, lines_text(lines)));
    return replace_file(manifest_path, text);
}

} // namespace qv::tool
