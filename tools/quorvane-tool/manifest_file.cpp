#include "manifest_file.hpp"

#include "base/text.hpp"
#include "named_errors.hpp"
#include "platform/files.hpp"
#include "update/manifest.hpp"

#include <algorithm>
#include <limits>

namespace qv::tool {

Result<Json> load_manifest(const std::string& manifest_path) {
    QV_TRY_ASSIGN(std::string text, about_file(platform::read_file(path_from_utf8(manifest_path)),
                                               "read", manifest_path));
    QV_TRY(update::decode_manifest(text)); // the patcher's own rules
    return Json::parse(text);
}

Result<std::string> manifest_text(const Json& manifest) {
    std::string text = manifest.dump(2) + "\n";
    if (auto decoded = update::decode_manifest(text); !decoded)
        return fail("the manifest would be invalid: {}", decoded.error());
    return text;
}

Result<> save_manifest(const std::string& manifest_path, const Json& manifest) {
    QV_TRY_ASSIGN(std::string text, manifest_text(manifest));
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(path_from_utf8(manifest_path)));
    QV_TRY(file.write(text));
    return file.commit();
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
