#include "hashing/file_hasher.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"

#include <algorithm>
#include <future>
#include <system_error>

namespace qv::hashing {

std::int64_t now_ns() {
    // The system clock, because these times are compared with file times and kept from one run to
    // the next.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HashKind vouched_hash_kind(const std::filesystem::path& path) {
    return equals_ignore_ascii_case(path_text(path.extension()), ".exe") ? HashKind::CanonicalExe
                                                                         : HashKind::Plain;
}

Result<std::string> compute_hash(const std::filesystem::path& path, HashKind kind) {
    // CheckedArchive takes the plain branch too: it is a plain hash kept under another kind.
    return kind == HashKind::CanonicalExe ? canonical_exe_hash(path) : compute_file_hash(path);
}

FileHasher::FileHasher(std::filesystem::path game_dir, std::optional<CacheKey> cache_key,
                       HashFunction compute, Clock clock)
    : m_game_dir(std::move(game_dir)), m_cache_key(cache_key), m_compute(std::move(compute)),
      m_clock(std::move(clock)) {
    if (!m_cache_key)
        return;
    // Read while the program does its first other work (the manifest's fetch): a client of many
    // files has a cache of many entries to authenticate.
    auto read = [file = m_game_dir / k_hash_cache_file_name, key = *m_cache_key] {
        return load(file, key);
    };
    try {
        m_loading = std::async(std::launch::async, read);
    } catch (const std::system_error&) { // no thread to be had: read now
        m_loading = std::async(std::launch::deferred, read);
    }
}

FileHasher::Loaded FileHasher::load(const std::filesystem::path& file, const CacheKey& key) {
    Loaded loaded;
    auto text = platform::read_file(file, k_max_cache_size);
    auto entries = text ? parse_hash_cache(*text, key) : std::nullopt;
    for (CacheEntry& entry : entries.value_or(std::vector<CacheEntry>{})) {
        Key entry_key{entry.path, entry.kind};
        loaded.entries.insert_or_assign(std::move(entry_key), std::move(entry));
    }
    // The header's line and one per entry: a line left out or repeated is written away.
    loaded.clean = entries && static_cast<std::size_t>(std::ranges::count(*text, '\n')) ==
                                  loaded.entries.size() + 1;
    return loaded;
}

const std::map<FileHasher::Key, CacheEntry>& FileHasher::earlier_entries() {
    if (m_loading.valid()) {
        Loaded loaded = m_loading.get();
        m_earlier = std::move(loaded.entries);
        m_file_clean = loaded.clean;
    }
    return m_earlier;
}

namespace {

// How the cache file names a file: its path inside the game directory, "/"-separated.
std::string cache_path_text(const std::filesystem::path& relative) {
    std::string text = path_text(relative);
    std::ranges::replace(text, '\\', '/');
    return text;
}

} // namespace

std::optional<FileHasher::Key> FileHasher::key_of(const std::filesystem::path& path,
                                                  HashKind kind) const {
    std::filesystem::path relative =
        path.lexically_normal().lexically_relative(m_game_dir.lexically_normal());
    std::string text =
        cache_path_text(relative.generic_string() == "." ? std::filesystem::path{} : relative);
    if (relative.is_absolute() || !is_cacheable_path(text))
        return std::nullopt;
    return Key{std::move(text), kind};
}

void FileHasher::remember(Key key, CacheEntry entry) {
    std::lock_guard lock(m_mutex);
    if (auto earlier = earlier_entries().find(key);
        earlier == m_earlier.end() || earlier->second != entry)
        m_learned = true;
    m_this_run.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<FileHasher::StampedHash> FileHasher::remembered(const Key& key,
                                                              const platform::FileStamp& stamp) {
    std::lock_guard lock(m_mutex);
    auto earlier = earlier_entries().find(key);
    if (auto found = m_this_run.find(key);
        found != m_this_run.end() && found->second.stamp == stamp)
        return StampedHash{found->second.hash,
                           earlier != m_earlier.end() && earlier->second == found->second};
    if (earlier != m_earlier.end() && is_trusted(earlier->second, stamp, m_clock())) {
        m_this_run.insert_or_assign(key, earlier->second);
        return StampedHash{earlier->second.hash, true};
    }
    return std::nullopt;
}

Result<PiecedHash> FileHasher::compute(const std::filesystem::path& path, HashKind kind) const {
    if (m_compute || kind == HashKind::CanonicalExe) {
        QV_TRY_ASSIGN(std::string hash,
                      m_compute ? m_compute(path, kind) : compute_hash(path, kind));
        return PiecedHash{.hash = std::move(hash), .pieces = {}, .bytes_read = 0};
    }
    return compute_pieced_hash(path);
}

void FileHasher::remember_hashed(const Key& key, const std::filesystem::path& path,
                                 const platform::FileStamp& before, std::int64_t started,
                                 PiecedHash hashed) {
    // Remembered only when the name still holds the same, unchanged file: neither written to
    // (the change time moves) nor replaced (the identity changes) while it was read.
    auto after = platform::stamp_of_file(path);
    if (!after || *after != before)
        return;
    remember(key, CacheEntry{.path = key.first,
                             .kind = key.second,
                             .stamp = before,
                             .hashed_at_ns = started,
                             .hash = std::move(hashed.hash),
                             .pieces = std::move(hashed.pieces)});
}

Result<std::string> FileHasher::hash(const std::filesystem::path& path, HashKind kind) {
    return hash_with(path, kind, true);
}

Result<std::string> FileHasher::hash_afresh(const std::filesystem::path& path, HashKind kind) {
    return hash_with(path, kind, false);
}

Result<std::string> FileHasher::hash_with(const std::filesystem::path& path, HashKind kind,
                                          bool use_remembered) {
    auto key = key_of(path, kind);
    auto stamp = key ? platform::stamp_of_file(path) : Result<platform::FileStamp>{};
    if (!key || !stamp) {
        // Outside the game directory, or not a file (the hashing fails in its own words, or
        // finds the file now).
        QV_TRY_ASSIGN(PiecedHash hashed, compute(path, kind));
        return std::move(hashed.hash);
    }
    QV_TRY_ASSIGN(StampedHash found, hash_with_key(path, std::move(*key), *stamp, use_remembered));
    return std::move(found.hash);
}

Result<FileHasher::StampedHash> FileHasher::hash_stamped(const std::filesystem::path& path,
                                                         const std::filesystem::path& inside,
                                                         HashKind kind,
                                                         const platform::FileStamp& stamp) {
    return hash_with_key(path, Key{cache_path_text(inside), kind}, stamp, true);
}

Result<FileHasher::StampedHash> FileHasher::hash_with_key(const std::filesystem::path& path,
                                                          Key key,
                                                          const platform::FileStamp& before,
                                                          bool use_remembered) {
    if (use_remembered) {
        if (auto found = remembered(key, before))
            return std::move(*found);
    }
    std::int64_t started = m_clock();
    QV_TRY_ASSIGN(PiecedHash hashed, compute(path, key.second));
    std::string hash = hashed.hash;
    remember_hashed(key, path, before, started, std::move(hashed));
    return StampedHash{std::move(hash), false};
}

std::vector<PieceValue> FileHasher::remembered_pieces(const std::filesystem::path& path,
                                                      const platform::FileStamp& stamp) {
    auto key = key_of(path, HashKind::Plain);
    if (!key)
        return {};
    std::lock_guard lock(m_mutex);
    const CacheEntry* entry = nullptr;
    if (auto found = m_this_run.find(*key);
        found != m_this_run.end() && found->second.stamp == stamp)
        entry = &found->second;
    else if (auto earlier = earlier_entries().find(*key);
             earlier != m_earlier.end() && is_trusted(earlier->second, stamp, m_clock()))
        entry = &earlier->second;
    // Values that do not join to the hash they were kept with stand for nothing.
    std::uint64_t count = (stamp.size + k_hash_piece_size - 1) / k_hash_piece_size;
    if (entry == nullptr || entry->pieces.size() != count || count < 2 ||
        hash_from_pieces(entry->pieces) != entry->hash)
        return {};
    return entry->pieces;
}

void FileHasher::remember_pieces(const std::filesystem::path& path,
                                 const platform::FileStamp& stamp, std::int64_t started_ns,
                                 std::vector<PieceValue> pieces) {
    auto key = key_of(path, HashKind::Plain);
    if (!key || stamp.size < k_pieced_file_size ||
        pieces.size() != (stamp.size + k_hash_piece_size - 1) / k_hash_piece_size)
        return;
    std::string hash = hash_from_pieces(pieces);
    remember_hashed(*key, path, stamp, started_ns,
                    PiecedHash{.hash = std::move(hash), .pieces = std::move(pieces)});
}

Result<PiecedHash> FileHasher::hash_rewritten(const std::filesystem::path& path,
                                              const platform::FileStamp& before,
                                              std::span<const ByteRange> rewritten) {
    std::vector<PieceValue> pieces = remembered_pieces(path, before);
    auto key = key_of(path, HashKind::Plain);
    auto stamp = platform::stamp_of_file(path);
    std::int64_t started = m_clock();
    QV_TRY_ASSIGN(PiecedHash hashed, pieces.empty()
                                         ? compute_pieced_hash(path)
                                         : rehash_pieces(path, pieces, before.size, rewritten));
    if (key && stamp)
        remember_hashed(*key, path, *stamp, started, hashed);
    return hashed;
}

void FileHasher::remember_written(const std::filesystem::path& path, HashKind kind,
                                  std::string hash) {
    auto key = key_of(path, kind);
    auto stamp = platform::stamp_of_file(path);
    if (!key || !stamp)
        return;
    remember(*key, CacheEntry{.path = key->first,
                              .kind = kind,
                              .stamp = *stamp,
                              .hashed_at_ns = m_clock(),
                              .hash = std::move(hash),
                              .pieces = {}});
}

void FileHasher::remember_checked_archive(const std::filesystem::path& path, std::string hash) {
    // The separate kind puts this entry beside the archive's Plain one, and it does not answer
    // requests for the plain hash.
    remember_written(path, HashKind::CheckedArchive, std::move(hash));
}

bool FileHasher::is_checked_archive(const std::filesystem::path& path) {
    auto key = key_of(path, HashKind::CheckedArchive);
    auto stamp = platform::stamp_of_file(path);
    if (!key || !stamp)
        return false;
    std::lock_guard lock(m_mutex);
    const std::map<Key, CacheEntry>& earlier = earlier_entries();
    for (const std::map<Key, CacheEntry>* remembered :
         {static_cast<const std::map<Key, CacheEntry>*>(&m_this_run), &earlier}) {
        if (auto found = remembered->find(*key); found != remembered->end())
            return found->second.stamp == *stamp;
    }
    return false;
}

Result<> FileHasher::save() {
    if (!m_cache_key)
        return {};
    std::vector<CacheEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        std::vector<const CacheEntry*> kept;
        std::int64_t now = m_clock();
        for (const auto& [key, entry] : earlier_entries()) {
            if (m_this_run.contains(key) || m_this_run.size() + kept.size() == k_max_cache_entries)
                continue;
            // Kept while its file is still there unchanged and the entry is young enough (a
            // checked archive however old: see is_checked_archive).
            auto stamp = platform::stamp_of_file(m_game_dir / path_from_utf8(entry.path));
            bool young =
                now - entry.hashed_at_ns <= std::chrono::nanoseconds(k_cache_lifetime).count();
            if (stamp && *stamp == entry.stamp && (young || entry.kind == HashKind::CheckedArchive))
                kept.push_back(&entry);
        }
        // Nothing learned, the entries are the file's own; all of them kept, it holds them now.
        if (m_file_clean && !m_learned && m_this_run.size() + kept.size() == m_earlier.size())
            return {};
        entries.reserve(m_this_run.size() + kept.size());
        for (const auto& [key, entry] : m_this_run)
            entries.push_back(entry);
        for (const CacheEntry* entry : kept)
            entries.push_back(*entry);
    }
    if (entries.size() > k_max_cache_entries)
        entries.resize(k_max_cache_entries);
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(m_game_dir / k_hash_cache_file_name));
    QV_TRY(file.write(hash_cache_text(entries, *m_cache_key)));
    return file.commit();
}

} // namespace qv::hashing
