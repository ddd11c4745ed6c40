#pragma once

#include "base/error.hpp"
#include "hashing/file_hash.hpp"
#include "hashing/hash_cache.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv::hashing {

// Reads a file and hashes it the given way.
using HashFunction =
    std::function<Result<std::string>(const std::filesystem::path& path, HashKind kind)>;
// The time now, in nanoseconds since 1970.
using Clock = std::function<std::int64_t()>;

// Nanoseconds since 1970 by the system clock.
std::int64_t now_ns();

// The plain hash (compute_file_hash) or the canonical one (canonical_exe_hash).
Result<std::string> compute_hash(const std::filesystem::path& path, HashKind kind);

// How the manifest's accepted hashes of a file are taken: executables (".exe", any letter case)
// by their canonical hash, which the key step's new keys leave unchanged; all else plainly.
HashKind vouched_hash_kind(const std::filesystem::path& path);

// The hashes of one run over one game directory: each file is read at most once per run (a
// second request for the same path and kind, the file unchanged, is answered from memory), and,
// given a cache key, hashes remembered from earlier runs in the cache file stand in for reading
// while they are trusted (is_trusted) and authenticated by that key. Safe to use from several
// threads; two threads asking for the same file at the same moment may both hash it.
class FileHasher {
public:
    // With a key, loads the cache file of `game_dir` (a missing, damaged or foreign one counts
    // as empty, an entry the key does not authenticate as absent), read on a thread of its own
    // from here on and waited for by the first call that needs it; without one, no cache file is
    // read or written. Without `compute`, files are hashed as compute_hash hashes them, and the
    // values of a large file's pieces are kept with its plain hash (compute_pieced_hash); a
    // `compute` given gives whole hashes only.
    explicit FileHasher(std::filesystem::path game_dir,
                        std::optional<CacheKey> cache_key = std::nullopt, HashFunction compute = {},
                        Clock clock = now_ns);

    // The key the cache file is authenticated with; none when no cache is kept.
    const std::optional<CacheKey>& cache_key() const { return m_cache_key; }

    // The hash of the file at `path`, or the hash function's error. Only regular files are
    // hashed. Paths outside the game directory are hashed every time.
    Result<std::string> hash(const std::filesystem::path& path, HashKind kind);
    // The same, read afresh whatever this run or an earlier one remembered (and remembered).
    Result<std::string> hash_afresh(const std::filesystem::path& path, HashKind kind);

    // The values of the pieces (k_hash_piece_size bytes) of the file at `path` as it was when
    // its stamp was `stamp`, where this run found them or an earlier run's are trusted for that
    // stamp (is_trusted); none otherwise.
    std::vector<PieceValue> remembered_pieces(const std::filesystem::path& path,
                                              const platform::FileStamp& stamp);

    // The time by this hasher's clock.
    std::int64_t now() const { return m_clock(); }

    // Takes `pieces` as the values of the pieces of the file at `path` as it was when its stamp
    // was `stamp`, read from `started_ns` (now()) on by the caller, who has it open; a file below
    // k_pieced_file_size, or values that do not fit its size, are not taken.
    void remember_pieces(const std::filesystem::path& path, const platform::FileStamp& stamp,
                         std::int64_t started_ns, std::vector<PieceValue> pieces);

    // The plain hash of the file at `path`, which this run has just rewritten in place: only the
    // bytes of `rewritten` changed (and its size, to what it is now) since its stamp was
    // `before`. With the pieces remembered for `before`, only the pieces the ranges touch are
    // read again and the hash joined from the values; without them (the first run, another
    // stamp), the whole file is read. The hash and the pieces are remembered under the file's
    // stamp as it is now. `bytes_read` says what it cost. The file is read as
    // compute_pieced_hash reads it, whatever hash function the hasher was given: what was just
    // written is read back from the disk.
    Result<PiecedHash> hash_rewritten(const std::filesystem::path& path,
                                      const platform::FileStamp& before,
                                      std::span<const ByteRange> rewritten);

    // The same for the regular file at `path`, the game directory's `inside` (a path as
    // relative_path_inside gives it), whose stamp the caller has just taken: a remembered hash
    // answers without a look at the disk, and says whether an earlier run took it.
    struct StampedHash {
        std::string hash;
        bool from_earlier_run = false;
    };
    Result<StampedHash> hash_stamped(const std::filesystem::path& path,
                                     const std::filesystem::path& inside, HashKind kind,
                                     const platform::FileStamp& stamp);

    // Takes `hash` as the hash of the file at `path`, which this run has just written (renamed
    // into place) and hashed as it wrote it: stored under the file's stamp as it is now, it
    // answers this run's requests without reading the file, and is remembered for later runs
    // under the usual rules (a file written this close to the remembering is hashed again by
    // the next run).
    void remember_written(const std::filesystem::path& path, HashKind kind, std::string hash);

    // Remembers that the archive at `path`, which this run has just written (renamed into
    // place) with plain hash `hash`, holds only stored streams this program checked or made.
    void remember_checked_archive(const std::filesystem::path& path, std::string hash);
    // Whether the archive at `path` is one this program wrote from checked streams, in this run
    // or an earlier one however long ago, untouched since: the same stamp. A disk that damaged it
    // behind that stamp is not caught here; the hash of the archive written from it is.
    bool is_checked_archive(const std::filesystem::path& path);

    // Replaces the cache file (atomically) with this run's hashes and the earlier ones whose
    // files are still there unchanged; nothing without a cache key, or when the file already
    // holds exactly those (this run hashed nothing anew and dropped nothing). A failure leaves
    // the old file or none, and matters to no one: the hashes are taken again next time.
    Result<> save();

private:
    using Key = std::pair<std::string, HashKind>;
    // The cache file's entries, and whether every line of it was taken, none twice.
    struct Loaded {
        std::map<Key, CacheEntry> entries;
        bool clean = false;
    };

    static Loaded load(const std::filesystem::path& file, const CacheKey& key);
    // The cache file's entries, once its reading ended; called with m_mutex held.
    const std::map<Key, CacheEntry>& earlier_entries();

    std::optional<StampedHash> remembered(const Key& key, const platform::FileStamp& stamp);
    Result<std::string> hash_with(const std::filesystem::path& path, HashKind kind,
                                  bool use_remembered);
    Result<PiecedHash> compute(const std::filesystem::path& path, HashKind kind) const;
    // Keeps `hashed` for the file at `path` when its stamp is still `before`.
    void remember_hashed(const Key& key, const std::filesystem::path& path,
                         const platform::FileStamp& before, std::int64_t started,
                         PiecedHash hashed);
    std::optional<Key> key_of(const std::filesystem::path& path, HashKind kind) const;
    // The hash under `key` of the file at `path` whose stamp is `before`: remembered (when
    // `use_remembered`) or read, and then remembered.
    Result<StampedHash> hash_with_key(const std::filesystem::path& path, Key key,
                                      const platform::FileStamp& before, bool use_remembered);
    void remember(Key key, CacheEntry entry);

    std::filesystem::path m_game_dir;
    std::optional<CacheKey> m_cache_key;
    HashFunction m_compute;
    Clock m_clock;
    std::mutex m_mutex;
    std::future<Loaded> m_loading; // the cache file being read, until earlier_entries() takes it
    std::map<Key, CacheEntry> m_earlier; // from the cache file
    std::map<Key, CacheEntry> m_this_run;
    bool m_learned = false;    // whether this run remembered a hash the cache file lacks
    bool m_file_clean = false; // whether every line of the cache file was taken, none twice
};

} // namespace qv::hashing
