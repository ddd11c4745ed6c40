/*
 * Reads and writes GRF patch files, which are JSON with base64 contents. On reading, a string hook
 * decodes each content while the text is still being parsed and leaves a numbered placeholder in
 * the document; decode_patch() then walks the document and moves the bytes into the result. The
 * writer streams the same shape straight to its output: create() opens the "files" array, add()
 * appends to it, and finish() closes it and commits, so the calls must come in that order.
 */
#include "grf/patch_file.hpp"

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qv::grf {

namespace {

using json::Value;

// The order counts: in array form a field is known by its position, and is_data_path() relies on
// "files" and "data" both being at index 1 of their lists.
constexpr std::string_view k_patch_fields[] = {"version", "files", "delete"};
constexpr std::string_view k_entry_fields[] = {"path", "data", "flags"};

// Decoded "data" contents, taken out of the document as their strings arrive; the document
// holds a binary placeholder whose subtype is the position here.
using Payloads = std::vector<std::vector<std::uint8_t>>;

bool names_field(const json::PathElement& element, std::string_view key, std::size_t position) {
    return element.in_array ? element.index == position : element.key == key;
}

// The place of an entry's "data": files[i].data, in object or array form at either level.
bool is_data_path(std::span<const json::PathElement> path) {
    // Both files[3].data of the object form and [1][3][1] of the array form match.
    return path.size() == 3 && names_field(path[0], "files", 1) && path[1].in_array &&
           names_field(path[2], "data", 1);
}

// The hook keeps a reference to `payloads`, which must outlive the parse. Returning no value
// leaves a string as it is.
json::StringHook decode_data_strings(Payloads& payloads) {
    return [&payloads](std::span<const json::PathElement> path,
                       std::string& text) -> Result<std::optional<Value>> {
        if (!is_data_path(path))
            return std::nullopt;
        QV_TRY_ASSIGN(std::vector<std::uint8_t> bytes, base64_decode(text));
        text = {}; // the encoded form is no longer needed
        payloads.push_back(std::move(bytes));
        // The index of the payload just added, so the first content gets subtype 0.
        return Value::binary({}, payloads.size() - 1);
    };
}

Result<std::vector<std::uint8_t>> take_payload(const Value& value, Payloads& payloads) {
    // The hook has already turned a string at this place into a binary value, so anything else was
    // of another type in the file.
    if (!value.is_binary())
        return fail("invalid type: {}, expected a base64 string", json::describe(value));
    // Moves the bytes out, so a placeholder can be redeemed only once.
    return std::move(payloads[value.get_binary().subtype()]);
}

Result<> expect_sequence(const Value& value) {
    if (!value.is_array())
        return fail("invalid type: {}, expected a sequence", json::describe(value));
    return {};
}

Result<PatchFileEntry> decode_entry(const json::Document& document, const Value& value,
                                    Payloads& payloads) {
    QV_TRY_ASSIGN(auto reader,
                  json::RecordReader::open(document, value, "PatchFileEntry", k_entry_fields));
    PatchFileEntry entry;
    QV_TRY_ASSIGN(const Value* path, reader.required("path"));
    QV_TRY_ASSIGN(entry.path, json::to_string(*path));
    QV_TRY_ASSIGN(const Value* data, reader.required("data"));
    QV_TRY_ASSIGN(entry.data, take_payload(*data, payloads));
    QV_TRY_ASSIGN(const Value* flags, reader.required("flags"));
    QV_TRY_ASSIGN(entry.flags, json::to_u8(*flags));
    return entry;
}

Result<GrfPatchFile> decode_patch(const json::Document& document, Payloads& payloads) {
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "GrfPatchFile",
                                                        k_patch_fields));
    GrfPatchFile patch;
    QV_TRY_ASSIGN(const Value* version, reader.required("version"));
    QV_TRY_ASSIGN(patch.version, json::to_u32(*version));

    QV_TRY_ASSIGN(const Value* files, reader.required("files"));
    QV_TRY(expect_sequence(*files));
    patch.files.reserve(files->size());
    for (const Value& item : *files) {
        QV_TRY_ASSIGN(PatchFileEntry entry, decode_entry(document, item, payloads));
        patch.files.push_back(std::move(entry));
    }

    // "delete" may be absent, which leaves the list of deletions empty.
    QV_TRY_ASSIGN(const Value* deletions, reader.optional("delete"));
    if (deletions != nullptr) {
        QV_TRY(expect_sequence(*deletions));
        for (const Value& item : *deletions) {
            QV_TRY_ASSIGN(std::string path, json::to_string(item));
            patch.deletions.push_back(std::move(path));
        }
    }
    return patch;
}

// Serves both whole text and a chunk reader. The payloads live here because the parse fills them
// and the decoding empties them.
template <class Source>
Result<GrfPatchFile> parse_from(const Source& source) {
    Payloads payloads;
    json::ParseOptions options;
    options.string_hook = decode_data_strings(payloads);
    QV_TRY_ASSIGN(json::Document document, json::parse(source, options));
    return decode_patch(document, payloads);
}

// A patch file is JSON, which holds UTF-8 text only: a name that is not (a Linux file name can be
// any bytes) is refused, never written as something else.
Result<> expect_utf8_name(std::string_view name) {
    if (!is_valid_utf8(name))
        return fail("The name {} is not valid UTF-8, which a GRF patch file cannot hold: rename it",
                    escape_control_characters(name));
    return {};
}

} // namespace

Result<GrfPatchFile> parse_grf_patch(std::string_view text) {
    return parse_from(text);
}

Result<GrfPatchFile> read_grf_patch_file(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(platform::File file, platform::File::open_read(path));
    // Fed in chunks, so the encoded file need not be in memory as a whole. The reader refers to
    // `file`, which stays open until parse_from() returns.
    json::ChunkReader read = [&file](std::span<char> buffer) {
        return file.read(std::as_writable_bytes(buffer));
    };
    return parse_from(read);
}

Result<PatchFileWriter> PatchFileWriter::create(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(auto out, platform::AtomicFile::create(path));
    QV_TRY(out.write(R"({"version":1,"files":[)"));
    return PatchFileWriter(std::move(out));
}

Result<> PatchFileWriter::add(std::string_view path, std::span<const std::uint8_t> data,
                              std::uint8_t flags) {
    // Checked first, because dump() throws on a string that is not valid UTF-8.
    QV_TRY(expect_utf8_name(path));
    // The comma goes before each entry but the first. The path is quoted and escaped by dump();
    // base64 has no character that JSON must escape, so the data goes between plain quotes.
    QV_TRY(m_out.write(fmt::format(R"({}{{"path":{},"data":"{}","flags":{}}})",
                                   m_file_count == 0 ? "" : ",", nlohmann::json(path).dump(),
                                   base64_encode(data), flags)));
    ++m_file_count;
    return {};
}

Result<> PatchFileWriter::finish(const std::vector<std::string>& deletions) {
    // All names are checked before the closing part is written. An empty list still writes
    // "delete":[].
    for (const std::string& name : deletions)
        QV_TRY(expect_utf8_name(name));
    QV_TRY(m_out.write(R"(],"delete":)"));
    QV_TRY(m_out.write(nlohmann::json(deletions).dump()));
    QV_TRY(m_out.write("}"));
    // Only the commit puts the file under its name, so it comes after the last brace.
    return m_out.commit();
}

} // namespace qv::grf
