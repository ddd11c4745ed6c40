/*
 * Converts the update manifest between JSON text and Manifest, and turns its paths into paths in
 * the game folder. decode_manifest parses the text and opens a RecordReader on each record; small
 * typed helpers fetch the members, and QV_TRY hands the first error up, which rejects the
 * manifest. Where the manifest can do without a part (deltas, mirrors, refused news, the client
 * index), the error is caught and becomes a warning instead. Encoding builds ordered JSON, so the
 * order of insertion is the order in the published text. The path functions at the end check a
 * path again when it is used.
 */
#include "protocol/manifest.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "net/rate_limit.hpp"
#include "platform/files.hpp"

namespace qv::protocol {

namespace {

using json::Value;

// The keys each record's reader is opened with. Every key the decoders below ask for stands in its
// record's list, so a new member has to be added in both places.
constexpr std::string_view k_manifest_fields[] = {"version",     "patches",       "news",
                                                  "file_hashes", "mirrors",       "client_index",
                                                  "grf_layout",  "download_limit"};
constexpr std::string_view k_index_reference_fields[] = {"url", "size", "hash"};
constexpr std::string_view k_file_fields[] = {"type", "id",   "path",      "url",
                                              "hash", "size", "signature", "delta"};
constexpr std::string_view k_delta_fields[] = {"from", "url", "size", "hash"};
constexpr std::string_view k_grf_fields[] = {"type",       "id",         "target_grf", "patch_url",
                                             "patch_hash", "patch_size", "signature"};
// Also opens an entry of any type for its first reading, when only "type" is wanted.
constexpr std::string_view k_delete_fields[] = {"type", "id", "path"};

// Only the verdict is kept: the manifest goes on holding the path as text, and game_path converts
// it again when it is used.
Result<> check_inside(std::string_view path) {
    auto inside = relative_path_inside(path);
    if (!inside)
        return fail("path {} leads outside the game directory ({})", path, inside.error());
    return {};
}

Result<std::string> string_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(const Value* value, reader.required(field));
    return json::to_string(*value);
}

// For members that name a place in the game folder. URLs go through string_field and get no such
// check.
Result<std::string> path_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(std::string path, string_field(reader, field));
    QV_TRY(check_inside(path));
    return path;
}

Result<std::uint32_t> id_field(const json::RecordReader& reader) {
    QV_TRY_ASSIGN(const Value* value, reader.required("id"));
    return json::to_u32(*value);
}

Result<std::uint64_t> size_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(const Value* value, reader.required(field));
    return json::to_u64(*value);
}

// Absent or null: none.
Result<std::optional<std::string>> optional_string(const json::RecordReader& reader,
                                                   std::string_view field) {
    // Only absence and null mean none; a value of another type, such as a number, is an error for
    // the caller.
    QV_TRY_ASSIGN(const Value* value, reader.optional(field));
    if (value == nullptr || value->is_null())
        return std::nullopt;
    QV_TRY_ASSIGN(std::string text, json::to_string(*value));
    return text;
}

// The hashes are taken as text, without a check of their form.
Result<FileDelta> decode_delta(const json::Document& document, const Value& value) {
    if (!value.is_object())
        return fail("invalid type: {}, expected a delta record", json::describe(value));
    QV_TRY_ASSIGN(auto reader,
                  json::RecordReader::open(document, value, "FileDelta", k_delta_fields));
    FileDelta delta;
    QV_TRY_ASSIGN(delta.from, string_field(reader, "from"));
    QV_TRY_ASSIGN(delta.url, string_field(reader, "url"));
    QV_TRY_ASSIGN(delta.size, size_field(reader, "size"));
    QV_TRY_ASSIGN(delta.hash, string_field(reader, "hash"));
    return delta;
}

// All or nothing: the first record that cannot be read fails the list, and optional_deltas then
// drops the good ones with it.
Result<std::vector<FileDelta>> decode_deltas(const json::Document& document, const Value& value) {
    if (!value.is_array())
        return fail("invalid type: {}, expected a sequence", json::describe(value));
    std::vector<FileDelta> deltas;
    for (const Value& item : value) {
        QV_TRY_ASSIGN(FileDelta delta, decode_delta(document, item));
        deltas.push_back(std::move(delta));
    }
    return deltas;
}

// Deltas only ever save bytes: a list that cannot be read leaves the whole file to download.
Result<std::vector<FileDelta>> optional_deltas(const json::Document& document,
                                               const json::RecordReader& reader,
                                               std::string_view path) {
    QV_TRY_ASSIGN(const Value* value, reader.optional("delta"));
    if (value == nullptr || value->is_null())
        return std::vector<FileDelta>{};
    // Kept as a Result instead of going through QV_TRY, so that a bad list ends here as a warning.
    // An error from the lookup above still rejects the manifest.
    auto deltas = decode_deltas(document, *value);
    if (deltas)
        return std::move(*deltas);
    QV_LOG_WARN(k_manifest_target,
                "The delta list of {} is not usable ({}); ignoring it: the whole file is "
                "downloaded",
                path, deltas.error());
    return std::vector<FileDelta>{};
}

// decode_entry calls this twice for a "file" or "grf" entry: once to learn the type, then with
// that type's own keys.
Result<json::RecordReader> entry_reader(const json::Document& document, const Value& value,
                                        std::span<const std::string_view> fields) {
    if (!value.is_object()) // the tag lives inside an object
        return fail("invalid type: {}, expected internally tagged enum PatchEntry",
                    json::describe(value));
    return json::RecordReader::open(document, value, "PatchEntry", fields);
}

Result<PatchEntry> decode_entry(const json::Document& document, const Value& value) {
    // The key list depends on the type, which is not known yet, so the shortest list serves to
    // read it. A "delete" entry needs nothing more and goes on with this reader; the other two
    // open the same value again.
    QV_TRY_ASSIGN(auto tagged, entry_reader(document, value, k_delete_fields));
    QV_TRY_ASSIGN(std::string type, string_field(tagged, "type"));
    if (type == "file") {
        QV_TRY_ASSIGN(auto reader, entry_reader(document, value, k_file_fields));
        FilePatch patch;
        QV_TRY_ASSIGN(patch.id, id_field(reader));
        QV_TRY_ASSIGN(patch.path, path_field(reader, "path"));
        QV_TRY_ASSIGN(patch.url, string_field(reader, "url"));
        QV_TRY_ASSIGN(patch.hash, string_field(reader, "hash"));
        QV_TRY_ASSIGN(patch.size, size_field(reader, "size"));
        QV_TRY_ASSIGN(patch.signature, optional_string(reader, "signature"));
        // Comes after the path, which the warning about an unusable list names.
        QV_TRY_ASSIGN(patch.deltas, optional_deltas(document, reader, patch.path));
        return PatchEntry{patch};
    }
    if (type == "grf") {
        QV_TRY_ASSIGN(auto reader, entry_reader(document, value, k_grf_fields));
        GrfPatch patch;
        QV_TRY_ASSIGN(patch.id, id_field(reader));
        QV_TRY_ASSIGN(patch.target_grf, path_field(reader, "target_grf"));
        QV_TRY_ASSIGN(patch.patch_url, string_field(reader, "patch_url"));
        QV_TRY_ASSIGN(patch.patch_hash, string_field(reader, "patch_hash"));
        QV_TRY_ASSIGN(patch.patch_size, size_field(reader, "patch_size"));
        QV_TRY_ASSIGN(patch.signature, optional_string(reader, "signature"));
        return PatchEntry{patch};
    }
    if (type == "delete") {
        DeleteFile patch;
        QV_TRY_ASSIGN(patch.id, id_field(tagged));
        QV_TRY_ASSIGN(patch.path, path_field(tagged, "path"));
        return PatchEntry{patch};
    }
    return fail("unknown variant `{}`, expected one of `file`, `grf`, `delete`", type);
}

// A path that leads outside or a hash that is not a string fails the whole map. The form of the
// hashes is not checked, and an empty list is kept as it is.
Result<std::map<std::string, std::vector<std::string>>> decode_file_hashes(const Value& value) {
    if (!value.is_object())
        return fail("invalid type: {}, expected a map", json::describe(value));
    std::map<std::string, std::vector<std::string>> hashes;
    for (const auto& [path, list] : value.items()) {
        QV_TRY(check_inside(path));
        if (!list.is_array())
            return fail("invalid type: {}, expected a sequence", json::describe(list));
        std::vector<std::string> accepted;
        for (const Value& hash : list) {
            QV_TRY_ASSIGN(std::string text, json::to_string(hash));
            accepted.push_back(std::move(text));
        }
        hashes.emplace(path, std::move(accepted));
    }
    return hashes;
}

bool is_http_url(std::string_view url, bool https_only) {
    return starts_with_ignore_ascii_case(url, "https://") ||
           (!https_only && starts_with_ignore_ascii_case(url, "http://"));
}

// The usable alternatives of one prefix; each one left out is named in a warning.
std::vector<std::string> usable_alternatives(const std::string& prefix, const Value& list) {
    std::vector<std::string> usable;
    if (!list.is_array()) {
        QV_LOG_WARN(k_manifest_target,
                    "The mirrors of {} are not a list of URL prefixes ({}); ignoring them", prefix,
                    json::describe(list));
        return usable;
    }
    // An https prefix accepts only https alternatives, so that a mirror cannot move its downloads
    // to plain http. An http prefix accepts both.
    bool https = starts_with_ignore_ascii_case(prefix, "https://");
    for (const Value& item : list) {
        auto alternative = json::to_string(item);
        const char* problem = nullptr;
        // The order matters: the later tests read the string, which exists only once this one has
        // passed.
        if (!alternative)
            problem = "is not a string";
        else if (!is_http_url(*alternative, https))
            problem = https ? "is not an https URL (a mirror of an https prefix must be one)"
                            : "is not an http(s) URL";
        else if (*alternative == prefix)
            problem = "is the prefix itself";
        if (problem != nullptr) {
            QV_LOG_WARN(k_manifest_target, "The mirror {} of {} {}; ignoring it",
                        alternative ? *alternative : json::describe(item), prefix, problem);
            continue;
        }
        usable.push_back(std::move(*alternative));
    }
    return usable;
}

// Returns no Result because nothing in the mirrors can reject the manifest: each unusable part is
// logged and skipped, and the rest still counts.
std::vector<MirrorRule> decode_mirrors(const Value& value) {
    std::vector<MirrorRule> rules;
    if (!value.is_object()) {
        QV_LOG_WARN(k_manifest_target,
                    "The manifest's mirrors are not a map of URL prefixes ({}); ignoring them",
                    json::describe(value));
        return rules;
    }
    for (const auto& [prefix, list] : value.items()) {
        if (!is_http_url(prefix, false)) {
            // The prefix is any text the manifest holds, so control characters are escaped before
            // it reaches the log.
            QV_LOG_WARN(k_manifest_target,
                        "The mirror prefix {} is not an http(s) URL; ignoring its mirrors",
                        escape_control_characters(prefix));
            continue;
        }
        std::vector<std::string> alternatives = usable_alternatives(prefix, list);
        // A prefix left without alternatives makes no rule, so each decoded rule has at least one
        // server to offer.
        if (!alternatives.empty())
            rules.push_back(MirrorRule{prefix, std::move(alternatives)});
    }
    return rules;
}

// Any error here costs only the client index: decode_manifest logs it and goes on without one.
Result<IndexReference> decode_index_reference(const json::Document& document, const Value& value) {
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, value, "IndexReference",
                                                        k_index_reference_fields));
    IndexReference reference;
    QV_TRY_ASSIGN(reference.url, string_field(reader, "url"));
    if (!is_http_url(reference.url, false))
        return fail("its url \"{}\" is not an http(s) URL",
                    escape_control_characters(reference.url));
    QV_TRY_ASSIGN(reference.size, size_field(reader, "size"));
    // An index of exactly 64 MiB (67108864 bytes) is still accepted.
    if (reference.size > k_max_index_size)
        return fail("its size {} is more than the {} bytes an index may have", reference.size,
                    k_max_index_size);
    QV_TRY_ASSIGN(reference.hash, string_field(reader, "hash"));
    // Tested and stored in lower case: a hash published with capital digits is accepted, and the
    // same hash in either spelling gives equal references.
    if (!is_hash_hex(ascii_lower(reference.hash)))
        return fail("its hash \"{}\" is not a hash", escape_control_characters(reference.hash));
    reference.hash = ascii_lower(reference.hash);
    return reference;
}

// For the error of check_news. Characters without a name here are given by number, with at least
// four hex digits: 7 becomes U+0007.
std::string control_character_name(char32_t code) {
    switch (code) {
    case U'\t':
        return "a tab";
    case U'\r':
        return "a carriage return";
    default:
        return fmt::format("the control character U+{:04X}", static_cast<std::uint32_t>(code));
    }
}

// The code point starting at `text[at]` of valid UTF-8, and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
    // The lead byte gives the length, and the mask strips its length bits. For C3 A9: length 2,
    // 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9. On text that is not valid UTF-8 the loop could
    // read past the end, so callers validate first.
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return {code, length};
}

bool is_control_character(char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

} // namespace

Result<> check_news(std::string_view text) {
    // Has to come first, since code_point_at relies on valid text.
    if (!is_valid_utf8(text))
        return fail("it is not UTF-8 text");
    std::size_t characters = 0;
    std::size_t line = 1;
    for (std::size_t at = 0; at < text.size();) {
        auto [code, length] = code_point_at(text, at);
        // Tested before is_control_character, which would count the line feed among the refused
        // ones. It still counts as a character below.
        if (code == U'\n')
            ++line;
        else if (is_control_character(code))
            return fail("line {} holds {}: news is plain text, lines ended by line feeds", line,
                        control_character_name(code));
        ++characters;
        at += length;
    }
    // Checked after the loop, so a control character is reported even when the text is also too
    // long. Code points count, not bytes: 4000 two-byte letters pass with 8000 bytes.
    if (characters > k_max_news_characters)
        return fail("it has {} characters, more than the {} the launcher shows", characters,
                    k_max_news_characters);
    return {};
}

// Optional members start from the defaults in Manifest and change only when the text has them.
// Nothing is returned until all of them are read, so a caller gets a whole manifest or an error.
Result<Manifest> decode_manifest(std::string_view text) {
    QV_TRY_ASSIGN(json::Document document, json::parse(text));
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "Manifest",
                                                        k_manifest_fields));
    Manifest manifest;
    QV_TRY_ASSIGN(manifest.version, string_field(reader, "version"));
    QV_TRY_ASSIGN(const Value* patches, reader.required("patches"));
    if (!patches->is_array())
        return fail("invalid type: {}, expected a sequence", json::describe(*patches));
    for (const Value& item : *patches) {
        QV_TRY_ASSIGN(PatchEntry entry, decode_entry(document, item));
        manifest.patches.push_back(std::move(entry));
    }
    // News that is not a string rejects the manifest here; only a string that check_news refuses
    // is dropped.
    QV_TRY_ASSIGN(manifest.news, optional_string(reader, "news"));
    if (manifest.news) {
        if (auto news = check_news(*manifest.news); !news) {
            QV_LOG_WARN(k_manifest_target, "The manifest's news is not shown: {}", news.error());
            manifest.news.reset();
        }
    }
    QV_TRY_ASSIGN(const Value* hashes, reader.optional("file_hashes"));
    // Null does not count as absent here, as it does for the news: decode_file_hashes refuses it,
    // since it is not a map.
    if (hashes != nullptr) {
        QV_TRY_ASSIGN(manifest.file_hashes, decode_file_hashes(*hashes));
    }
    QV_TRY_ASSIGN(const Value* mirrors, reader.optional("mirrors"));
    if (mirrors != nullptr)
        manifest.mirrors = decode_mirrors(*mirrors);
    QV_TRY_ASSIGN(std::optional<std::string> layout, optional_string(reader, "grf_layout"));
    // Without the key the default, a rebuild, stands. An unknown layout is an error and not a
    // warning because the archive's bytes, and so the hash they are checked against, depend on it.
    if (layout && *layout == k_grf_layout_in_place)
        manifest.grf_layout = GrfLayout::InPlace;
    else if (layout && *layout != k_grf_layout_rebuild)
        return fail("The manifest's grf_layout \"{}\" is not one this patcher knows (\"{}\" or "
                    "\"{}\"); a newer patcher is needed",
                    *layout, k_grf_layout_rebuild, k_grf_layout_in_place);
    // Not through QV_TRY, so that the error can name the member it is about.
    auto download_limit = optional_string(reader, "download_limit");
    if (!download_limit)
        return fail("download_limit: {}", download_limit.error());
    manifest.download_limit = std::move(*download_limit);
    // The parsed rate is thrown away and the text kept, so encoding gives back the publisher's
    // spelling. Whoever uses it parses it again, knowing that it is valid.
    if (manifest.download_limit && !net::parse_rate(*manifest.download_limit))
        return fail("download_limit: \"{}\" is not a download rate (\"2MB\", \"500KB\", at "
                    "least 64KB, or \"off\")",
                    *manifest.download_limit);
    QV_TRY_ASSIGN(const Value* index, reader.optional("client_index"));
    // Null means no index, as if the key were absent, and gives no warning.
    if (index != nullptr && !index->is_null()) {
        auto reference = decode_index_reference(document, *index);
        if (reference)
            manifest.client_index = std::move(*reference);
        else
            QV_LOG_WARN(k_manifest_target,
                        "The manifest's client_index is not usable ({}); ignoring it: files are "
                        "checked, not repaired",
                        reference.error());
    }
    return manifest;
}

namespace {

// Without a signature no member is written at all; the decoder would read a null the same way.
void add_signature(ManifestJson& json, const std::optional<std::string>& signature) {
    if (signature)
        json["signature"] = *signature;
}

ManifestJson entry_json(const FilePatch& patch) {
    ManifestJson json = {{"type", "file"},   {"id", patch.id},     {"path", patch.path},
                         {"url", patch.url}, {"hash", patch.hash}, {"size", patch.size}};
    add_signature(json, patch.signature);
    // An empty list is left out, which the decoder reads back as no deltas. The JSON key is
    // "delta", though the field is `deltas`.
    if (!patch.deltas.empty()) {
        ManifestJson deltas = ManifestJson::array();
        for (const FileDelta& delta : patch.deltas)
            deltas.push_back({{"from", delta.from},
                              {"url", delta.url},
                              {"size", delta.size},
                              {"hash", delta.hash}});
        json["delta"] = std::move(deltas);
    }
    return json;
}

ManifestJson entry_json(const GrfPatch& patch) {
    ManifestJson json = {{"type", "grf"},
                         {"id", patch.id},
                         {"target_grf", patch.target_grf},
                         {"patch_url", patch.patch_url},
                         {"patch_hash", patch.patch_hash},
                         {"patch_size", patch.patch_size}};
    add_signature(json, patch.signature);
    return json;
}

ManifestJson entry_json(const DeleteFile& patch) {
    return {{"type", "delete"}, {"id", patch.id}, {"path", patch.path}};
}

} // namespace

// The variant's type picks the entry_json overload, so a new kind of patch does not compile until
// it has one. Decoding has no such guard: decode_entry needs its own branch for the new type.
ManifestJson encode_entry(const PatchEntry& entry) {
    return std::visit([](const auto& patch) { return entry_json(patch); }, entry.value);
}

ManifestJson encode_index_reference(const IndexReference& reference) {
    return {{"url", reference.url}, {"size", reference.size}, {"hash", reference.hash}};
}

// Built from Manifest alone, so keys the decoder ignored are not in the result; an edit that has
// to keep them works on the ManifestJson itself.
ManifestJson encode_manifest_json(const Manifest& manifest) {
    // Made an array explicitly, as "file_hashes" is made an object below: without entries they are
    // written as [] and {}. A default value would be null, which decode_manifest refuses for both.
    ManifestJson patches = ManifestJson::array();
    for (const PatchEntry& entry : manifest.patches)
        patches.push_back(encode_entry(entry));
    ManifestJson json = {{"version", manifest.version},
                         {"patches", std::move(patches)},
                         {"file_hashes", ManifestJson::object()}};
    for (const auto& [path, hashes] : manifest.file_hashes)
        json["file_hashes"][path] = hashes;
    if (manifest.news)
        json["news"] = *manifest.news;
    // The first rule creates "mirrors", so without rules the key is absent. Should two rules share
    // a prefix, the later one's alternatives replace the earlier one's.
    for (const MirrorRule& rule : manifest.mirrors)
        json["mirrors"][rule.prefix] = rule.alternatives;
    if (manifest.client_index)
        json["client_index"] = encode_index_reference(*manifest.client_index);
    // Only the in-place layout is written: a missing key already reads as a rebuild.
    if (manifest.grf_layout == GrfLayout::InPlace)
        json["grf_layout"] = k_grf_layout_in_place;
    if (manifest.download_limit)
        json["download_limit"] = *manifest.download_limit;
    return json;
}

// dump throws an exception, not a Result error, when a string in the manifest is not valid UTF-8.
std::string manifest_json_text(const ManifestJson& manifest) {
    return manifest.dump(2) + "\n";
}

std::string encode_manifest(const Manifest& manifest) {
    return manifest_json_text(encode_manifest_json(manifest));
}

// Checks the path itself and does not count on decode_manifest having done so, so a path from
// elsewhere can be passed too. Joining the checked relative path matters: with an absolute one,
// the / operator would discard game_dir.
Result<std::filesystem::path> game_path(const std::filesystem::path& game_dir,
                                        std::string_view path) {
    QV_TRY_ASSIGN(std::filesystem::path relative, relative_path_inside(path));
    return game_dir / relative;
}

// The path is first known to lie below game_dir, then the folders on the way to it are examined
// for links. Code that writes or deletes needs this one; game_path alone would follow a linked
// folder.
Result<std::filesystem::path> game_path_to_change(const std::filesystem::path& game_dir,
                                                  std::string_view path) {
    QV_TRY_ASSIGN(std::filesystem::path full, game_path(game_dir, path));
    QV_TRY(platform::refuse_linked_folders(game_dir, full));
    return full;
}

} // namespace qv::protocol
