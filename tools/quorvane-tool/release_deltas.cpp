/*
 * Makes binary deltas that turn earlier versions of a release's changed files into the new ones,
 * and hands them to the manifest, the check and the site. make_release_deltas collects starting
 * versions from the old client and the site's indexes, compresses each new file against them and
 * keeps the deltas that save enough, in a map keyed by entry path. The other public functions only
 * read that map. The deltas lie in the staging folder until publish_deltas copies them to the
 * site, so that folder has to last until then. Built without zstd, the map stays empty and those
 * functions have nothing to do.
 */
#include "release_deltas.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/file_hasher.hpp"
#include "platform/files.hpp"
#include "protocol/client_index.hpp"
#include "release_manifest.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <memory>

#ifdef QUORVANE_HAVE_ZSTD
#include <zstd.h>
#endif

namespace qv::tool {

namespace {

namespace fs = std::filesystem;

constexpr int k_delta_level = 19;
// The patcher's decoder accepts windows up to 1 GiB.
constexpr int k_max_window_log = 30;

// A version of a file that players may hold, and where its bytes are.
struct StartingVersion {
    std::string hash; // as the check takes it: canonical for executables
    // Either a file in the old client's folder or a blob on the site; it is read again when the
    // delta is made, so it must stay in place until then.
    fs::path bytes;
};

// The site's client indexes, the newest (highest last id) first; those that cannot be read are
// left out.
std::vector<protocol::ClientIndex> site_indexes(const fs::path& site) {
    std::vector<protocol::ClientIndex> indexes;
    std::error_code code;
    // With the error code passed, a site folder that cannot be opened gives an empty range, so a
    // first release simply finds no indexes.
    for (const fs::directory_entry& item : fs::directory_iterator(site, code)) {
        std::string name = path_text(item.path().filename());
        if (!name.starts_with("client-index.") || !name.ends_with(".json"))
            continue;
        auto text = platform::read_file(item.path(), protocol::k_max_index_size);
        if (!text)
            continue;
        auto index = protocol::decode_client_index(*text);
        if (index)
            indexes.push_back(std::move(*index));
    }
    // The order matters because starting_versions stops at its limit: the oldest indexes are the
    // ones that lose their place.
    std::ranges::stable_sort(indexes, std::ranges::greater{}, &protocol::ClientIndex::last_id);
    return indexes;
}

// The versions of `path` a delta starts from: the old client's, then those of the site's
// indexes newest first, each once, at most `count`.
// A version whose bytes are the new file's own (the release's index, published once already) is
// no starting point.
std::vector<StartingVersion> starting_versions(const std::string& path,
                                               const std::string& new_content,
                                               const std::vector<protocol::ClientIndex>& indexes,
                                               const DeltaSources& sources) {
    std::vector<StartingVersion> versions;
    // The order of calls decides who gets a place. With a limit of 2 and the hashes A, A, B, C,
    // the second A is a duplicate, B takes the last place and C is dropped.
    auto add = [&](std::string hash, fs::path bytes) {
        std::error_code code;
        if (fs::file_size(bytes, code) > k_max_delta_file_size || code)
            return;
        // Lowered so that one hash written in two letter cases still counts as one version.
        hash = ascii_lower(hash);
        if (versions.size() < sources.versions &&
            std::ranges::none_of(versions, [&](const auto& v) { return v.hash == hash; }))
            versions.push_back({std::move(hash), std::move(bytes)});
    };
    auto kind = hashing::vouched_hash_kind(path_from_utf8(path));
    // The old client goes first, so its version has a place before the indexes fill the list. If
    // its hash cannot be computed it is left out, and the release goes on.
    if (auto old = sources.old_files->find(path); old != sources.old_files->end()) {
        if (auto hash = hashing::compute_hash(old->second, kind))
            add(*hash, old->second);
    }
    for (const protocol::ClientIndex& index : indexes) {
        auto file = std::ranges::find(index.files, path, &protocol::IndexedFile::path);
        if (file == index.files.end())
            continue;
        fs::path blob = sources.site / path_from_utf8(protocol::blob_name(*file));
        // Two hashes are in play: `content` is compared with the new file and checked against the
        // blob's bytes, while `hash`, the form players' copies are recognised by, names the
        // version. A blob the site lacks or holds changed is skipped.
        if (!equals_ignore_ascii_case(file->content, new_content) &&
            sources.hosted->holds(blob, {file->size, file->content}))
            add(file->hash, blob);
    }
    return versions;
}

#ifdef QUORVANE_HAVE_ZSTD

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// `data` compressed at the delta level with a window over `reference` and `data` together, with
// `reference` as its prefix (none when empty).
Result<std::string> compress(std::string_view reference, std::string_view data) {
    std::unique_ptr<ZSTD_CCtx, CCtxDeleter> context(ZSTD_createCCtx());
    if (!context)
        return fail("out of memory for the delta compressor");
    // The bit width of span - 1 is the base-2 logarithm rounded up. Reference and data of
    // 3,000,000 bytes each give 6,000,000, so the window log is 23 (8,388,608 bytes), which
    // reaches back to the reference's start. The floor of 1024 gives 10, the smallest window log
    // zstd accepts.
    std::uint64_t span = std::max<std::uint64_t>(reference.size() + data.size(), 1024);
    int window_log = std::min(k_max_window_log, static_cast<int>(std::bit_width(span - 1)));
    // Room for the worst case, so that the single compression call cannot run out of output space.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // Long-distance matching finds repeats far back in a large reference; the checksum lets the
    // decoder notice a wrong result.
    for (auto [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, k_delta_level},
          std::pair{ZSTD_c_windowLog, window_log}, std::pair{ZSTD_c_enableLongDistanceMatching, 1},
          std::pair{ZSTD_c_checksumFlag, 1}}) {
        if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), parameter, value)))
            return fail("the delta compressor cannot be set up");
    }
    // zstd keeps a pointer to the prefix instead of copying it, and uses it for the next frame
    // only: `reference` must outlive the compression call below.
    if (!reference.empty() &&
        ZSTD_isError(ZSTD_CCtx_refPrefix(context.get(), reference.data(), reference.size())))
        return fail("the delta compressor cannot take its reference");
    std::size_t size =
        ZSTD_compress2(context.get(), out.data(), out.size(), data.data(), data.size());
    // The returned size also carries error codes, so it has to be tested before `out` is cut to
    // it.
    if (ZSTD_isError(size))
        return fail("zstd: {}", ZSTD_getErrorName(size));
    out.resize(size);
    return out;
}

// An executable's version is named by its canonical hash, so its delta is made against the bytes
// as zero_key_bytes leaves them, not as they are on disk. Decoding needs the identical prefix, so
// a copy must be prepared the same way before the delta is applied.
Result<std::string> reference_bytes(const StartingVersion& version, bool canonical) {
    QV_TRY_ASSIGN(std::string bytes, platform::read_file(version.bytes, k_max_delta_file_size));
    if (canonical)
        hashing::zero_key_bytes(
            std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    return bytes;
}

// The deltas of one entry worth publishing, from each version.
Result<std::vector<MadeDelta>> deltas_of(const PlannedEntry& entry,
                                         const std::vector<StartingVersion>& versions,
                                         const fs::path& staging) {
    std::vector<MadeDelta> made;
    if (versions.empty() || entry.size > k_max_delta_file_size)
        return made;
    QV_TRY_ASSIGN(std::string data, platform::read_file(entry.local, k_max_delta_file_size));
    // The yardstick is the new file compressed without a reference, not its raw size: a delta that
    // reaches the set share of this is dropped.
    QV_TRY_ASSIGN(std::string whole, compress({}, data));
    bool canonical =
        hashing::vouched_hash_kind(path_from_utf8(entry.path)) == hashing::HashKind::CanonicalExe;
    std::string leaf = path_text(path_from_utf8(entry.path).filename());
    for (const StartingVersion& version : versions) {
        QV_TRY_ASSIGN(std::string reference, reference_bytes(version, canonical));
        QV_TRY_ASSIGN(std::string delta, compress(reference, data));
        if (static_cast<double>(delta.size()) >=
            k_delta_worth_share * static_cast<double>(whole.size()))
            continue;
        // The hash of the delta's own bytes, not of the file it produces; it goes into the
        // published name and is what the site's copy is checked against.
        std::string hash = hashing::blake3_hex(as_bytes(delta));
        std::string name = "deltas/" + published_name(leaf + ".delta", hash);
        fs::path local = staging / fmt::format("{}.{}", leaf, made.size());
        QV_TRY(platform::write_file(local, delta));
        made.push_back({version.hash, local, hash, delta.size(), name});
    }
    return made;
}

#else

// Stands in when zstd is not built in, so that make_release_deltas compiles unchanged; that
// function returns before reaching it.
Result<std::vector<MadeDelta>> deltas_of(const PlannedEntry&, const std::vector<StartingVersion>&,
                                         const fs::path&) {
    return std::vector<MadeDelta>{};
}

#endif

} // namespace

bool deltas_available() {
#ifdef QUORVANE_HAVE_ZSTD
    return true;
#else
    return false;
#endif
}

// A file for which no delta was worth keeping gets no key in the result, so readers take a failed
// lookup as "no deltas".
Result<ReleaseDeltas> make_release_deltas(const ReleasePlan& plan, const DeltaSources& sources) {
    ReleaseDeltas deltas;
    if (!deltas_available() || sources.versions == 0)
        return deltas;
    std::vector<protocol::ClientIndex> indexes = site_indexes(sources.site);
    std::error_code code;
    fs::create_directories(sources.staging, code);
    if (code)
        return fail("cannot write in {}: {}", path_text(sources.staging),
                    platform::error_text(code));
    // Only whole-file entries count, as only they get deltas. For files of 300 and 100 bytes the
    // progress goes to 300 of 400, then 400 of 400.
    std::uint64_t total = 0, done = 0;
    for (const PlannedEntry& entry : plan.entries)
        total += entry.type == PlannedEntry::Type::File ? entry.size : 0;
    if (sources.progress != nullptr)
        sources.progress->start("Making deltas");
    for (const PlannedEntry& entry : plan.entries) {
        if (entry.type != PlannedEntry::Type::File)
            continue;
        QV_TRY_ASSIGN(std::vector<MadeDelta> made,
                      deltas_of(entry, starting_versions(entry.path, entry.hash, indexes, sources),
                                sources.staging));
        if (!made.empty())
            deltas[entry.path] = std::move(made);
        done += entry.size;
        if (sources.progress != nullptr)
            sources.progress->update(done, total);
    }
    if (sources.progress != nullptr)
        sources.progress->clear();
    return deltas;
}

// Deletions and GRF patches hold another alternative of the variant and are left alone. The deltas
// are appended, so a second call on the same entry would list them twice.
void attach_deltas(protocol::PatchEntry& entry, const ReleaseDeltas& deltas,
                   const std::string& base_url) {
    auto* file = std::get_if<protocol::FilePatch>(&entry.value);
    if (file == nullptr)
        return;
    auto found = deltas.find(file->path);
    if (found == deltas.end())
        return;
    for (const MadeDelta& delta : found->second)
        file->deltas.push_back(
            {delta.from, url_of(base_url, delta.published_name), delta.size, delta.hash});
}

// Returns how many deltas were newly added; those the site held already are not counted. The first
// failure ends the loop, and what was published before it stays.
Result<std::size_t> publish_deltas(const ReleaseDeltas& deltas, const fs::path& site,
                                   HostedFiles& hosted) {
    std::size_t published = 0;
    for (const auto& [path, made] : deltas) {
        for (const MadeDelta& delta : made) {
            std::error_code code;
            fs::path target = site / path_from_utf8(delta.published_name);
            // Published names start with "deltas/", a folder the site may not have yet.
            fs::create_directories(target.parent_path(), code);
            QV_TRY_ASSIGN(
                bool added,
                hosted.publish(target, {delta.size, delta.hash}, [&](const fs::path& part) {
                    return platform::copy_to_new_file(delta.local, part);
                }));
            published += added ? 1 : 0;
        }
    }
    return published;
}

void add_served_deltas(std::map<std::string, fs::path>& served, const ReleaseDeltas& deltas,
                       const fs::path& site, const std::string& base_url) {
    for (const auto& [path, made] : deltas) {
        for (const MadeDelta& delta : made) {
            fs::path hosted = site / path_from_utf8(delta.published_name);
            std::error_code code;
            // The check runs before anything new is published, so a delta usually comes from
            // staging. Where the site already has a file of that name, that one is served, and the
            // check tests what players would fetch.
            served[url_of(base_url, delta.published_name)] =
                fs::exists(hosted, code) ? hosted : delta.local;
        }
    }
}

} // namespace qv::tool
