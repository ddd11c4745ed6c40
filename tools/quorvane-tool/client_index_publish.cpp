/*
 * Builds the index of a client folder and puts it on the site together with the bytes of each
 * file, under names made from their hashes. build_client_index can start from the index that
 * earlier_client_index accepts: it takes over the entries of unchanged files and sends the rest
 * through index_file. publish_client_index then stores the blobs, and last the index, through
 * HostedFiles, and returns the record by which the manifest names it.
 */
#include "client_index_publish.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"
#include "release_manifest.hpp"

#include <map>

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

// Reads the file once: its content hash and, for a large one, its chunks' hashes.
Result<protocol::IndexedFile> index_file(const std::string& game_path, const fs::path& path,
                                         const IndexSources& sources) {
    // Carries two hashes: `content` covers the bytes as they are and is what the blob is published
    // by, while `hash` is the one a client's copy is checked against.
    protocol::IndexedFile file;
    file.path = game_path;
    QV_TRY_ASSIGN(file.size, size_of(path));
    if (sources.progress != nullptr)
        sources.progress->start("Indexing " + game_path);
    WorkProgress progress =
        sources.progress != nullptr ? sources.progress->reporter() : WorkProgress{};
    // Strictly above the limit: a file of exactly k_chunked_file_size bytes gets no chunk hashes.
    if (file.size > protocol::k_chunked_file_size) {
        QV_TRY_ASSIGN(hashing::ChunkedHash hashed,
                      hashing::compute_chunked_hash(path, protocol::k_index_chunk_size, progress));
        file.content = std::move(hashed.hash);
        file.chunks = std::move(hashed.chunks);
    } else {
        QV_TRY_ASSIGN(file.content, hashing::compute_file_hash(path, progress));
    }
    hashing::HashKind kind = hashing::vouched_hash_kind(path);
    // For a plain file the two hashes are the same, so the one just computed is reused; other
    // kinds need the hasher.
    if (kind == hashing::HashKind::Plain) {
        file.hash = file.content;
    } else {
        QV_TRY_ASSIGN(file.hash, sources.hasher->hash(path, kind));
    }
    return file;
}

} // namespace

Result<protocol::ClientIndex> build_client_index(const IndexSources& sources) {
    protocol::ClientIndex index;
    index.last_id = sources.last_id;
    index.chunk_size = protocol::k_index_chunk_size;
    std::map<std::string, const protocol::IndexedFile*> earlier;
    // Chunk hashes made with another chunk size cover different pieces, so such an index is
    // ignored entirely. The map points into sources.earlier, which must outlive this call.
    if (sources.earlier != nullptr && sources.earlier->chunk_size == index.chunk_size) {
        for (const protocol::IndexedFile& file : sources.earlier->files)
            earlier.emplace(file.path, &file);
    }
    for (const auto& [game_path, path] : *sources.client) {
        auto known = earlier.find(game_path);
        // `changed` is looked at only once an earlier entry has been found, so it must be set
        // whenever `earlier` is.
        if (known != earlier.end() && !sources.changed->contains(game_path)) {
            QV_TRY_ASSIGN(std::uint64_t size, size_of(path));
            // Guards against a file that differs without being listed as changed: if it was 100
            // bytes and is now 120, it is read again.
            if (size == known->second->size) {
                index.files.push_back(*known->second);
                continue;
            }
        }
        QV_TRY_ASSIGN(protocol::IndexedFile file, index_file(game_path, path, sources));
        index.files.push_back(std::move(file));
    }
    if (sources.progress != nullptr)
        sources.progress->clear();
    return index;
}

std::optional<protocol::ClientIndex>
earlier_client_index(const Json& manifest, const fs::path& site, const std::string& base_url) {
    if (!manifest.contains("client_index") || !manifest["client_index"].is_object())
        return std::nullopt;
    const Json& reference = manifest["client_index"];
    if (!reference.contains("url") || !reference["url"].is_string())
        return std::nullopt;
    std::string url = reference["url"].get<std::string>();
    // The URL must lie under the base URL; what remains after this prefix is the file's path below
    // the site folder.
    std::string prefix = url_of(base_url, "");
    if (!url.starts_with(prefix))
        return std::nullopt;
    auto text = platform::read_file(site / path_from_utf8(url.substr(prefix.size())),
                                    protocol::k_max_index_size);
    // Only the index the manifest names, byte for byte: entries taken from it are signed again.
    if (!text || !reference.contains("hash") || !reference["hash"].is_string() ||
        hashing::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(text->data()),
                                      text->size())) != reference["hash"].get<std::string>())
        return std::nullopt;
    auto index = protocol::decode_client_index(*text);
    return index ? std::optional(std::move(*index)) : std::nullopt;
}

Result<Json> publish_client_index(const protocol::ClientIndex& index, const ClientFiles& client,
                                  const fs::path& site, const std::string& base_url, bool dry_run,
                                  HostedFiles& hosted) {
    // Encoded once: the same text is hashed, measured and written, so the record's size and hash
    // fit the published file.
    std::string text = protocol::encode_client_index(index);
    std::string hash = hashing::blake3_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::string name = published_name("client-index.json", hash);
    Json reference = protocol::encode_index_reference({url_of(base_url, name), text.size(), hash});
    if (dry_run)
        return reference;
    // Blobs go first and the index last, so a failure part way never leaves a newly written index
    // whose blobs were not all published.
    for (const protocol::IndexedFile& file : index.files) {
        // Every path in the index must also be in `client`, which holds when the index was built
        // from the same ClientFiles.
        const fs::path& local = client.at(file.path);
        // Identified by `content`, not `hash`, because for an executable the latter need not be
        // the hash of the bytes being copied.
        QV_TRY(hosted.publish(
            site / path_from_utf8(protocol::blob_name(file)), {file.size, file.content},
            [&](const fs::path& part) { return platform::copy_to_new_file(local, part); }));
    }
    QV_TRY(hosted.publish(site / name, {text.size(), hash},
                          [&](const fs::path& part) { return platform::write_file(part, text); }));
    return reference;
}

} // namespace qv::tool
