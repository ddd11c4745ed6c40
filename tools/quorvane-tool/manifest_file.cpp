#include "manifest_file.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "named_errors.hpp"
#include "platform/files.hpp"
#include "protocol/manifest.hpp"

#include <algorithm>
#include <limits>

namespace qv::tool {

Result<Json> load_manifest(const std::string& manifest_path) {
    QV_TRY_ASSIGN(std::string text, about_file(platform::read_file(path_from_utf8(manifest_path)),
                                               "read", manifest_path));
    QV_TRY(protocol::decode_manifest(text)); // the patcher's own rules
    return Json::parse(text);
}

Result<std::string> manifest_text(const Json& manifest) {
    std::string text = protocol::manifest_json_text(manifest);
    if (auto decoded = protocol::decode_manifest(text); !decoded)
        return fail("the manifest would be invalid: {}", decoded.error());
    return text;
}

Result<> save_manifest(const std::string& manifest_path, const Json& manifest) {
    QV_TRY_ASSIGN(std::string text, manifest_text(manifest));
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(path_from_utf8(manifest_path)));
    QV_TRY(file.write(text));
    return file.commit();
}

namespace {

Result<std::pair<std::string, std::string>> parse_mirror(const std::string& spec) {
    std::size_t equals = spec.find("=http");
    if (equals == std::string::npos)
        return fail("--mirror {}: write it as PREFIX=ALTERNATIVE, both URL prefixes "
                    "(https://files.example/patches/=https://mirror.example/patches/)",
                    spec);
    std::string prefix = spec.substr(0, equals);
    std::string alternative = spec.substr(equals + 1);
    bool https = starts_with_ignore_ascii_case(prefix, "https://");
    if (!https && !starts_with_ignore_ascii_case(prefix, "http://"))
        return fail("--mirror {}: the prefix {} is not an http(s) URL", spec, prefix);
    if (https && !starts_with_ignore_ascii_case(alternative, "https://"))
        return fail("--mirror {}: {} is not an https URL; players ignore a plain-http mirror of an "
                    "https prefix",
                    spec, alternative);
    if (!https && !starts_with_ignore_ascii_case(alternative, "http://") &&
        !starts_with_ignore_ascii_case(alternative, "https://"))
        return fail("--mirror {}: {} is not an http(s) URL", spec, alternative);
    if (alternative == prefix)
        return fail("--mirror {}: the alternative is the prefix itself", spec);
    return std::pair{prefix, alternative};
}

} // namespace

Result<std::size_t> add_mirrors(Json& manifest, const std::vector<std::string>& specs) {
    std::size_t added = 0;
    for (const std::string& spec : specs) {
        QV_TRY_ASSIGN(auto mirror, parse_mirror(spec));
        Json& mirrors = manifest["mirrors"];
        if (!mirrors.is_object())
            mirrors = Json::object();
        Json& list = mirrors[mirror.first];
        if (!list.is_array())
            list = Json::array();
        if (std::ranges::find(list, Json(mirror.second)) == list.end()) {
            list.push_back(mirror.second);
            ++added;
        }
    }
    return added;
}

Result<std::uint32_t> next_patch_id(const Json& manifest) {
    std::uint32_t highest = 0;
    for (const Json& entry : manifest["patches"])
        highest = std::max(highest, entry["id"].get<std::uint32_t>());
    if (highest == std::numeric_limits<std::uint32_t>::max())
        return fail("the manifest's highest patch id is {}: no id is left above it", highest);
    return highest + 1;
}

std::string signature_path(const std::string& manifest_path) {
    return manifest_path + ".sig";
}

} // namespace qv::tool
