#include "protocol/client_index.hpp"

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "hashing/blake3_tree.hpp"
#include "net/http.hpp"

#include <set>

namespace qv::protocol {

namespace {

using json::Value;

constexpr std::string_view k_index_fields[] = {"format", "last_id", "chunk_size", "files"};
constexpr std::string_view k_file_fields[] = {"path", "size", "hash", "content", "chunks"};
// Chunk values are those of BLAKE3's tree (hashing/blake3_tree.hpp); the tree changed with
// format 2 from chunks hashed on their own.
constexpr std::uint32_t k_index_format = 2;
constexpr std::uint64_t k_min_chunk_size = 64 * 1024;
constexpr std::uint64_t k_max_chunk_size = 64 * 1024 * 1024;
// An index nests three levels deep; a deeper document is not one.
constexpr std::size_t k_max_index_depth = 8;

Result<std::string> hash_field(const json::RecordReader& reader, std::string_view field) {
    QV_TRY_ASSIGN(const Value* value, reader.required(field));
    QV_TRY_ASSIGN(std::string text, json::to_string(*value));
    if (!is_hash_hex(text))
        return fail("the {} \"{}\" is not a hash (64 lowercase hexadecimal digits)", field,
                    escape_control_characters(text));
    return text;
}

Result<std::vector<std::string>> decode_chunks(const json::RecordReader& reader) {
    QV_TRY_ASSIGN(const Value* value, reader.optional("chunks"));
    std::vector<std::string> chunks;
    if (value == nullptr)
        return chunks;
    if (!value->is_array())
        return fail("invalid type: {}, expected a list of chunk values", json::describe(*value));
    chunks.reserve(value->size());
    for (const Value& item : *value) {
        QV_TRY_ASSIGN(std::string text, json::to_string(item));
        if (!is_hash_hex(text))
            return fail("the chunk value \"{}\" is not a hash", escape_control_characters(text));
        chunks.push_back(std::move(text));
    }
    return chunks;
}

// The hash of a file from its chunks' values (checked hexadecimal).
std::string hash_of_chunks(const std::vector<std::string>& chunks) {
    std::vector<hashing::PieceValue> values(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i)
        parse_hex(chunks[i], values[i]);
    return hashing::hash_from_pieces(values);
}

// The file, and in `comparable` its path as Windows compares names.
Result<IndexedFile> decode_file(const json::Document& document, const Value& value,
                                std::uint64_t chunk_size, std::string& comparable) {
    QV_TRY_ASSIGN(auto reader,
                  json::RecordReader::open(document, value, "IndexedFile", k_file_fields));
    IndexedFile file;
    QV_TRY_ASSIGN(const Value* path, reader.required("path"));
    QV_TRY_ASSIGN(file.path, json::to_string(*path));
    auto inside = relative_path_inside(file.path);
    if (!inside)
        return fail("the path {} cannot be a file of the game ({})",
                    escape_control_characters(file.path), inside.error());
    comparable = windows_upper_case(path_text(*inside));
    QV_TRY_ASSIGN(const Value* size, reader.required("size"));
    QV_TRY_ASSIGN(file.size, json::to_u64(*size));
    QV_TRY_ASSIGN(file.hash, hash_field(reader, "hash"));
    QV_TRY_ASSIGN(file.content, hash_field(reader, "content"));
    QV_TRY_ASSIGN(file.chunks, decode_chunks(reader));
    if (file.chunks.empty())
        return file;
    if (file.chunks.size() != chunk_count(file.size, chunk_size) || file.chunks.size() < 2)
        return fail("{} lists {} chunks, but {} bytes make {} chunks of {} bytes{}",
                    escape_control_characters(file.path), file.chunks.size(), file.size,
                    chunk_count(file.size, chunk_size), chunk_size,
                    file.chunks.size() < 2 ? " (a file with a chunk list has two or more)" : "");
    if (hash_of_chunks(file.chunks) != file.content)
        return fail("the chunk values of {} do not make up its content hash",
                    escape_control_characters(file.path));
    return file;
}

} // namespace

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
    return chunk_size == 0 ? 0 : (size + chunk_size - 1) / chunk_size;
}

Result<ClientIndex> decode_client_index(std::string_view text) {
    if (text.size() > k_max_index_size)
        return fail("the client index is {} bytes, more than the {} an index may have", text.size(),
                    k_max_index_size);
    QV_TRY_ASSIGN(
        json::Document document,
        json::parse(text, json::ParseOptions{.max_depth = k_max_index_depth, .string_hook = {}}));
    QV_TRY_ASSIGN(auto reader, json::RecordReader::open(document, document.root(), "ClientIndex",
                                                        k_index_fields));
    QV_TRY_ASSIGN(const Value* format, reader.required("format"));
    QV_TRY_ASSIGN(std::uint32_t format_number, json::to_u32(*format));
    if (format_number != k_index_format)
        return fail("the client index has format {}, which this patcher does not know ({}): "
                    "update the patcher, or publish the release again with this tool",
                    format_number, k_index_format);
    ClientIndex index;
    QV_TRY_ASSIGN(const Value* last_id, reader.required("last_id"));
    QV_TRY_ASSIGN(index.last_id, json::to_u32(*last_id));
    QV_TRY_ASSIGN(const Value* chunk_size, reader.required("chunk_size"));
    QV_TRY_ASSIGN(index.chunk_size, json::to_u64(*chunk_size));
    if (index.chunk_size < k_min_chunk_size || index.chunk_size > k_max_chunk_size ||
        !hashing::is_piece_size(index.chunk_size))
        return fail("the client index's chunk size {} is not a power of two in {}..{} bytes",
                    index.chunk_size, k_min_chunk_size, k_max_chunk_size);
    QV_TRY_ASSIGN(const Value* files, reader.required("files"));
    if (!files->is_array())
        return fail("invalid type: {}, expected a list of files", json::describe(*files));
    std::set<std::string> seen;
    std::string comparable;
    index.files.reserve(files->size());
    for (const Value& item : *files) {
        QV_TRY_ASSIGN(IndexedFile file, decode_file(document, item, index.chunk_size, comparable));
        if (!seen.insert(std::move(comparable)).second)
            return fail("the client index lists {} twice (as Windows compares names)",
                        escape_control_characters(file.path));
        index.files.push_back(std::move(file));
    }
    return index;
}

std::string encode_client_index(const ClientIndex& index) {
    Value files = Value::array();
    for (const IndexedFile& file : index.files) {
        Value item = {{"path", file.path},
                      {"size", file.size},
                      {"hash", file.hash},
                      {"content", file.content}};
        if (!file.chunks.empty())
            item["chunks"] = file.chunks;
        files.push_back(std::move(item));
    }
    Value root = {{"format", k_index_format},
                  {"last_id", index.last_id},
                  {"chunk_size", index.chunk_size},
                  {"files", std::move(files)}};
    return root.dump(1, ' ', false, Value::error_handler_t::replace) + "\n";
}

std::string blob_name(const IndexedFile& file) {
    return "blobs/" + file.content;
}

std::string blob_url(const std::string& index_url, const IndexedFile& file) {
    return net::resolve_location(index_url, blob_name(file));
}

} // namespace qv::protocol
