#pragma once

#include "hashing/blake3_tree.hpp"
#include "platform/files.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::hashing {

// How a file is hashed: its plain content, or an executable's canonical hash (the key bytes
// left out), which differ for the same file. CheckedArchive is the plain hash of an archive whose
// every stored stream this program checked or made when it wrote it, remembered beside the
// hashes.
enum class HashKind { Plain, CanonicalExe, CheckedArchive };

inline constexpr const char* k_hash_cache_file_name = "patcher_hash_cache.txt";

// One remembered hash: the file (a path inside the game directory, "/"-separated UTF-8), what it
// looked like, when the hashing started (nanoseconds since 1970), and the hash; for a large file
// hashed plainly, the values of its pieces of k_hash_piece_size bytes (file_hash.hpp) too, or
// none.
struct CacheEntry {
    std::string path;
    HashKind kind = HashKind::Plain;
    platform::FileStamp stamp;
    std::int64_t hashed_at_ns = 0;
    std::string hash;
    std::vector<PieceValue> pieces;

    bool operator==(const CacheEntry&) const = default;
};

// The key that authenticates cache entries, derived from material built into the patcher, so
// that a line written by hand (a changed archive given the hash the service accepts) is not
// taken: forging one takes that material out of the program first.
struct CacheKey {
    std::array<std::uint8_t, 32> bytes{};
};
CacheKey derive_cache_key(std::string_view material);

// The code that authenticates another file of the patcher's own with the cache's key: keyed
// BLAKE3 of `bytes` under a key derived from `key` and `purpose`, so that the code of one kind of
// file (or a cache entry's) never stands for another's.
std::array<std::uint8_t, 32> authentication_code(const CacheKey& key, std::string_view purpose,
                                                 std::span<const std::uint8_t> bytes);

// The cache file, UTF-8 text:
//   "quorvane-hash-cache 3" LF
//   per entry: mac SP kind SP hash SP size SP modified SP changed SP device SP file_id SP
//              hashed_at SP pieces SP path LF
// mac is 32 lowercase hexadecimal digits: keyed BLAKE3 (CacheKey) of the rest of the line, which
// binds the path, the file's stamp, the kind, the hash and the pieces together. kind is "plain",
// "exe" or "checked" (HashKind::CheckedArchive),
// hash 64 lowercase hexadecimal digits, the numbers decimal, pieces "-" for none or the pieces'
// values one after the other in base64, the path one that stays inside the game directory,
// without control characters. A file of the version before ("quorvane-hash-cache 2", its lines
// without the pieces field) is read as well, its entries without pieces. An entry whose mac does
// not verify is left out (as if it were not there); anything else, more than k_max_cache_entries
// entries, more than k_max_cached_pieces pieces or a file over k_max_cache_size bytes makes the
// whole file unusable: nullopt. Written, the entries past k_max_cached_pieces pieces lose theirs.
inline constexpr std::size_t k_max_cache_entries = 10000;
// 64 GiB of files in pieces of 1 MiB: about 2.8 MiB of text.
inline constexpr std::size_t k_max_cached_pieces = 65536;
inline constexpr std::uint64_t k_max_cache_size = 8 * 1024 * 1024;
std::optional<std::vector<CacheEntry>> parse_hash_cache(std::string_view text, const CacheKey& key);
// Whether a path can be remembered: inside the game directory, without control characters.
bool is_cacheable_path(std::string_view path);
std::string hash_cache_text(std::span<const CacheEntry> entries, const CacheKey& key);

// How long a remembered hash is trusted, so that a disk that corrupts a file behind an unchanged
// stamp is still caught.
inline constexpr std::chrono::days k_cache_lifetime{7};
// A file changed this close to (or after) the start of its hashing may have changed again within
// the same timestamp tick (FAT keeps 2-second times): its hash is not trusted in a later run.
inline constexpr std::chrono::seconds k_timestamp_slack{2};

// Whether a hash remembered from an earlier run may stand for the file as it is now (`stamp`):
// the same stamp, hashed no longer than k_cache_lifetime before `now_ns` (and not after it), and
// the file unchanged for k_timestamp_slack before its hashing started.
bool is_trusted(const CacheEntry& entry, const platform::FileStamp& stamp, std::int64_t now_ns);

} // namespace qv::hashing
