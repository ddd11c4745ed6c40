/*
 * Checks that a file's hash is computed once, remembered in a cache file in the hashed directory,
 * and reused by a later hasher only while the file's stamp, the entry's age and its authentication
 * code allow it. A run is played by building a new FileHasher over the same directory; what passes
 * from one to the next is what save() wrote there, so a test must save before it builds the next
 * hasher. The clock is moved by hand instead of waiting. One fixture counts reads through its own
 * reader, the other judges the cost of rehashing pieces by the bytes reported as read. The last
 * tests work on the cache text alone, without a hasher.
 */
#include "hashing/file_hash.hpp"
#include "hashing/file_hasher.hpp"
#include "support/client_files.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace qv::hashing {
namespace {

using namespace std::chrono_literals;

// In nanoseconds, the unit of now_ns(), to which multiples of this are added.
constexpr std::int64_t k_second = 1000000000;

// A hasher over the test directory whose reads are counted, at a clock the test moves.
class Hashing : public ::testing::Test {
protected:
    // Each call stands for a new start of the program. Both lambdas capture the fixture and not
    // the hasher, so the counts go on across runs, and moving m_later also moves the clock of a
    // hasher that already exists.
    FileHasher run() {
        return FileHasher(
            m_dir.path(), m_key,
            [this](const std::filesystem::path& path, HashKind kind) {
                // Held until the lambda returns, so the hashing runs under the lock too and two
                // reads through this reader can't overlap.
                std::lock_guard lock(m_mutex);
                // Counted by file name without the directory: "./data.grf" and "data.grf" share a
                // count, and so would files of one name in two directories.
                ++m_reads[path.filename().string()];
                return compute_hash(path, kind);
            },
            [this] { return now_ns() + m_later; });
    }

    // A name that was never read gives 0, since the map's operator[] adds the missing entry with
    // that value.
    int reads(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return m_reads[name];
    }

    // A run that hashes `name` and saves the cache, then a later run's reads of it.
    int reads_in_a_later_run(const std::string& name) {
        // The steps add up over a test: from the initial 10 s, the first call runs at 20 s and the
        // second at 30 s ahead of the real time.
        m_later += 10 * k_second;
        FileHasher later = run();
        // Counts are never reset within a test, so the result is the difference from here.
        int before = reads(name);
        auto hash = later.hash(m_dir / name, HashKind::Plain);
        EXPECT_TRUE(hash) << hash.error().message();
        // The expected hash is computed directly and not through the counting reader, so this
        // check doesn't add to the reads being measured.
        EXPECT_EQ(*hash, *compute_file_hash(m_dir / name));
        // Saving lets calls be chained: a second call starts from the cache this one left, which
        // is how tests see that a file hashed again is remembered again.
        EXPECT_TRUE(later.save());
        return reads(name) - before;
    }

    // Leaves the clock where the test put it, so the age of the entry is counted from the current
    // m_later. It returns void because the ASSERT macros need that; a failure leaves this helper
    // but not the test that called it.
    void hash_and_save(const std::string& name) {
        FileHasher first = run();
        ASSERT_TRUE(first.hash(m_dir / name, HashKind::Plain));
        ASSERT_TRUE(first.save());
    }

    // Holds both the hashed files and the cache file, which tests read and overwrite under
    // k_hash_cache_file_name.
    test::TempDir m_dir;
    // The same for all runs of a test, so that the entries one run writes authenticate in the
    // next. Tests also use it to parse the cache file themselves.
    CacheKey m_key = derive_cache_key("the patcher's built-in material");
    std::mutex m_mutex;
    std::map<std::string, int> m_reads;
    std::int64_t m_later = 10 * k_second; // the files were written 10 s before the first run
};

TEST_F(Hashing, AFileIsReadOncePerRunAndNotAtAllWhileUnchanged) {
    test::write_text(m_dir / "data.grf", "archive");
    FileHasher hasher = run();
    ASSERT_EQ(hasher.hash(m_dir / "data.grf", HashKind::Plain),
              compute_file_hash(m_dir / "data.grf"));
    // Another spelling of the same path must find the hash just computed, which the count of 1
    // below shows.
    ASSERT_TRUE(hasher.hash(m_dir / "./data.grf", HashKind::Plain));
    EXPECT_EQ(reads("data.grf"), 1);
    // The canonical hash is another hash of the same file.
    ASSERT_TRUE(hasher.hash(m_dir / "data.grf", HashKind::CanonicalExe));
    // The kind is part of what is remembered: the plain hash doesn't answer for the canonical one,
    // so the file is read a second time.
    EXPECT_EQ(reads("data.grf"), 2);
    ASSERT_TRUE(hasher.save());

    // Asked twice because the first of these runs reads nothing yet still calls save(): the entry
    // has to survive that as well.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
}

TEST_F(Hashing, AnythingThatMayHaveChangedTheFileIsHashedAgain) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    };
    // Each change leaves something the stamp can show: the first only the change time, the second
    // another file of equal content, the third another size (8 bytes after 7).
    const Case cases[] = {
        {"content changed in place, modification time restored (the change time moves)",
         [](const std::filesystem::path& path) {
             // "ARCHIVE" is as long as "archive" and the file is opened without truncation, so the
             // size stays the same. The temporary stream is closed at the end of its statement,
             // before the old time is put back; a later flush would move the modification time
             // again.
             auto modified = std::filesystem::last_write_time(path);
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "ARCHIVE";
             std::filesystem::last_write_time(path, modified);
         }},
        {"replaced by another file of the same content",
         [](const std::filesystem::path& path) {
             // The new file is written beside the old one and renamed over it, so the name and the
             // bytes are as before while the file itself is another.
             test::write_text(path.string() + ".new", "archive");
             std::filesystem::rename(path.string() + ".new", path);
         }},
        {"grown", [](const std::filesystem::path& path) { test::write_text(path, "archive!"); }},
    };
    for (const Case& c : cases) {
        // Writes the starting content and a matching cache entry anew, so that no case depends on
        // what the one before left.
        test::write_text(m_dir / "data.grf", "archive");
        hash_and_save("data.grf");
        m_later += 10 * k_second;
        c.change(m_dir / "data.grf");
        EXPECT_EQ(reads_in_a_later_run("data.grf"), 1) << c.what;
    }
}

TEST_F(Hashing, ARememberedHashExpiresAfterSevenDays) {
    test::write_text(m_dir / "data.grf", "archive");
    hash_and_save("data.grf");
    m_later += std::chrono::nanoseconds(std::chrono::days(7)).count();
    // The helper adds its own 10 s, so the entry is seven days and ten seconds old here. The next
    // call finds one that is only 10 s old.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 1);
    // Hashed again, it is remembered again.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
}

// An archive the patcher wrote from checked streams is known as such, however long ago, while
// it is untouched; a write to it, or another file at its name, ends that.
TEST_F(Hashing, ACheckedArchiveIsKnownWhileItIsUntouched) {
    test::write_text(m_dir / "data.grf", "archive");
    test::write_text(m_dir / "other.grf", "archive");
    // Used twice, and both times the first check must say no: at first nothing is recorded, and
    // later the record belongs to the file before it was rewritten. The hash is handed in by the
    // caller, so the hasher's counting reader isn't involved.
    auto remember = [&] {
        FileHasher first = run();
        EXPECT_FALSE(first.is_checked_archive(m_dir / "data.grf"));
        first.remember_checked_archive(m_dir / "data.grf", *compute_file_hash(m_dir / "data.grf"));
        EXPECT_TRUE(first.is_checked_archive(m_dir / "data.grf"));
        ASSERT_TRUE(first.save());
    };
    remember();
    // Well beyond the seven days after which a remembered hash expires; this kind of entry has no
    // such limit.
    m_later += std::chrono::nanoseconds(std::chrono::days(30)).count();
    {
        FileHasher later = run();
        EXPECT_TRUE(later.is_checked_archive(m_dir / "data.grf"));
        // Same content as data.grf but never recorded: the record is tied to the file, not to its
        // bytes.
        EXPECT_FALSE(later.is_checked_archive(m_dir / "other.grf"));
        // This run only asked and remembered nothing new. The check after the block shows that its
        // save kept the record.
        ASSERT_TRUE(later.save());
    }
    EXPECT_TRUE(run().is_checked_archive(m_dir / "data.grf"));

    test::write_text(m_dir / "data.grf", "archive!");
    EXPECT_FALSE(run().is_checked_archive(m_dir / "data.grf"));
    remember();
    // The record made just before is for "archive!", 8 bytes, while the file now at that name is
    // the other one, with 7.
    std::filesystem::rename(m_dir / "other.grf", m_dir / "data.grf");
    EXPECT_FALSE(run().is_checked_archive(m_dir / "data.grf"));
}

TEST_F(Hashing, AFileChangedJustBeforeItsHashingIsNotTrustedNextRun) {
    // With no lead the hasher's clock is the real time, so the hashing falls right after the
    // write, when a further write could still leave the same timestamps.
    m_later = 0;
    test::write_text(m_dir / "data.grf", "archive");
    hash_and_save("data.grf"); // within the timestamp slack of the write
    // The helper's clock is 10 s ahead, so the hash taken in this call is far enough from the
    // write to be kept, and the next call reads nothing.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 1);
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
}

TEST_F(Hashing, ABadCacheFileIsIgnoredAndReplaced) {
    test::write_text(m_dir / "data.grf", "archive");
    hash_and_save("data.grf");
    std::string good = test::read_text(m_dir / k_hash_cache_file_name);
    std::string outside = good;
    // The path ends the line, so the last occurrence is the one to replace. Both names have 8
    // characters.
    outside.replace(outside.rfind("data.grf"), 8, "../x.grf");
    // The binary case gives its length, 11, because the text starts with a null byte that would
    // otherwise end it. The huge one begins with a good cache and passes the limit only by the
    // newlines added. In the last, 33 skips the 32 digits of the authentication code and the space
    // after it.
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", good.substr(0, good.size() - 5)},
        {"foreign", "{\"entries\": [[[[[[[[[[]]]]]]]]]]}"},
        {"binary", std::string("\x00\xff\x01quorvane", 11)},
        {"huge", good + std::string(k_max_cache_size, '\n')},
        {"a path outside the game directory", outside},
        {"the unauthenticated version before",
         "quorvane-hash-cache 1\n" + good.substr(good.find('\n') + 1 + 33)},
    };
    for (const auto& [what, text] : cases) {
        test::write_text(m_dir / k_hash_cache_file_name, text);
        EXPECT_EQ(reads_in_a_later_run("data.grf"), 1) << what;
        // The helper has saved since the bad text was written, so what is parsed here is the
        // replacement, holding the one file that was hashed.
        EXPECT_EQ(parse_hash_cache(test::read_text(m_dir / k_hash_cache_file_name), m_key)->size(),
                  1u)
            << what << ": replaced by a good one";
    }
}

TEST_F(Hashing, TheCacheKeepsOnlyFilesThatAreStillThere) {
    test::write_text(m_dir / "data.grf", "archive");
    test::write_text(m_dir / "sub/old.grf", "old archive");
    {
        FileHasher first = run();
        ASSERT_TRUE(first.hash(m_dir / "data.grf", HashKind::Plain));
        ASSERT_TRUE(first.hash(m_dir / "sub" / "old.grf", HashKind::Plain));
        ASSERT_TRUE(first.save());
    }
    std::filesystem::remove(m_dir / "sub/old.grf");
    // This run never asks for old.grf; its entry is dropped on saving because the file is gone,
    // not because it went unused.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    auto entries = parse_hash_cache(test::read_text(m_dir / k_hash_cache_file_name), m_key);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().path, "data.grf");
}

// A start with nothing new to remember leaves the cache file alone (no write, no flush to the
// disk); one that learned a hash, lost a file or read a line it could not take writes it anew.
TEST_F(Hashing, TheCacheFileIsWrittenOnlyWhenItWouldChange) {
    test::write_text(m_dir / "data.grf", "archive");
    test::write_text(m_dir / "other.grf", "other");
    hash_and_save("data.grf");
    std::filesystem::path cache = m_dir / k_hash_cache_file_name;
    // Compares the file's stamp and not its text, so a rewrite with the very same content would be
    // noticed too.
    auto identity = [&] { return platform::stamp_of_file(cache).value(); };

    platform::FileStamp before = identity();
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    EXPECT_EQ(identity(), before) << "nothing new: the file stays";

    EXPECT_EQ(reads_in_a_later_run("other.grf"), 1);
    EXPECT_NE(identity(), before) << "a hash learned";
    // The run that learned other.grf didn't ask for data.grf, yet kept its entry, as that file is
    // still there.
    ASSERT_EQ(parse_hash_cache(test::read_text(cache), m_key)->size(), 2u);

    before = identity();
    std::filesystem::remove(m_dir / "other.grf");
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    EXPECT_NE(identity(), before) << "an entry dropped";
    ASSERT_EQ(parse_hash_cache(test::read_text(cache), m_key)->size(), 1u);

    std::string header = "quorvane-hash-cache 2\n";
    // Appends the text without its header, giving the header and the same entry line twice. Both
    // reads take place before the write.
    test::write_text(cache, test::read_text(cache) + test::read_text(cache).substr(header.size()));
    // Taken after the test's own edit, so that a difference below can only come from the hasher's
    // save.
    before = identity();
    // The repeated line doesn't spoil the file: the hash is still taken from it, and only the
    // saving tidies it up.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    EXPECT_NE(identity(), before) << "a line repeated";
    EXPECT_EQ(std::ranges::count(test::read_text(cache), '\n'), 2) << "the header and one line";
}

TEST_F(Hashing, FilesOutsideTheGameDirectoryAndErrorsAreNeverRemembered) {
    test::TempDir other;
    test::write_text(other / "x.grf", "elsewhere");
    FileHasher hasher = run();
    ASSERT_TRUE(hasher.hash(other / "x.grf", HashKind::Plain));
    ASSERT_TRUE(hasher.hash(other / "x.grf", HashKind::Plain));
    // Two reads for two requests: such a file isn't remembered even within the run.
    EXPECT_EQ(reads("x.grf"), 2);
    auto missing = hasher.hash(m_dir / "missing.grf", HashKind::Plain);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              compute_file_hash(m_dir / "missing.grf").error().message());
    ASSERT_TRUE(hasher.save());
    // Neither the outside file nor the failed request left an entry, though the saved text still
    // parses as a cache.
    EXPECT_EQ(parse_hash_cache(test::read_text(m_dir / k_hash_cache_file_name), m_key)->size(), 0u);
}

// A player who changes an archive and writes its stamp with the accepted hash into the cache
// must not have that hash vouched for: only entries the key authenticates are taken.
TEST_F(Hashing, ACacheLineNotWrittenWithTheKeyIsNotTrusted) {
    test::write_text(m_dir / "data.grf", "archive");
    test::write_text(m_dir / "other.grf", "other");
    {
        FileHasher first = run();
        ASSERT_TRUE(first.hash(m_dir / "data.grf", HashKind::Plain));
        ASSERT_TRUE(first.hash(m_dir / "other.grf", HashKind::Plain));
        ASSERT_TRUE(first.save());
    }
    std::string good = test::read_text(m_dir / k_hash_cache_file_name);
    std::string accepted = *compute_file_hash(m_dir / "data.grf");
    // Returns the entry's whole line with its newline. The search is for a space, the name and a
    // newline, hence the 2 added to reach the position after the line; searching back from end - 2
    // steps over the line's own newline to the one before it.
    auto line_of = [&](const std::string& name) {
        std::size_t end = good.find(" " + name + "\n") + name.size() + 2;
        std::size_t start = good.rfind('\n', end - 2) + 1;
        return good.substr(start, end - start);
    };
    // The code is the first field, so the entry's body starts after the first space.
    auto without_mac = [](const std::string& line) { return line.substr(line.find(' ') + 1); };
    std::string data_line = line_of("data.grf");

    // The archive changed in place; the forger keeps its hash for the new stamp.
    m_later += 10 * k_second;
    test::write_text(m_dir / "data.grf", "archive, changed");
    // The stamp is the changed file's real one, so the entry agrees with the file on disk in
    // everything but the hash.
    auto stamp = platform::File::open_read(m_dir / "data.grf")->stamp();
    ASSERT_TRUE(stamp);
    // Its time is 5 s before the hasher's clock, which runs 20 s ahead: some 15 s after the write,
    // so neither too close to it nor expired. That leaves the authentication code as the only
    // ground for refusing the entry.
    CacheEntry forged{.path = "data.grf",
                      .kind = HashKind::Plain,
                      .stamp = *stamp,
                      .hashed_at_ns = now_ns() + m_later - 5 * k_second,
                      .hash = accepted,
                      .pieces = {}};
    std::string header = good.substr(0, good.find('\n') + 1);
    std::string forged_body =
        without_mac(hash_cache_text({&forged, 1}, m_key).substr(header.size()));
    std::string other_mac = line_of("other.grf").substr(0, line_of("other.grf").find(' '));
    // All four are well-formed lines with the same body and differ only in the code before it:
    // made with another key, invented, or copied from a line where it was valid for other fields.
    const std::pair<const char*, std::string> cases[] = {
        {"written with another key",
         hash_cache_text({&forged, 1}, derive_cache_key("extracted wrongly"))},
        {"a made-up authentication code", header + std::string(32, '0') + " " + forged_body},
        {"another entry's authentication code", header + other_mac + " " + forged_body},
        {"the old entry's code on the new stamp",
         header + data_line.substr(0, data_line.find(' ')) + " " + forged_body},
    };
    for (const auto& [what, text] : cases) {
        test::write_text(m_dir / k_hash_cache_file_name, text);
        FileHasher later = run();
        int before = reads("data.grf");
        auto hash = later.hash(m_dir / "data.grf", HashKind::Plain);
        ASSERT_TRUE(hash) << what;
        EXPECT_EQ(*hash, *compute_file_hash(m_dir / "data.grf")) << what;
        EXPECT_NE(*hash, accepted) << what;
        EXPECT_EQ(reads("data.grf") - before, 1) << what;
    }
    // The same entry written with the key is taken: the code is what makes the difference.
    test::write_text(m_dir / k_hash_cache_file_name, hash_cache_text({&forged, 1}, m_key));
    // The file no longer has this content, so the value can only have come from the cache.
    EXPECT_EQ(run().hash(m_dir / "data.grf", HashKind::Plain), accepted);
}

TEST_F(Hashing, WithoutACacheKeyNothingIsRememberedBetweenRuns) {
    test::write_text(m_dir / "data.grf", "archive");
    hash_and_save("data.grf");
    // Built over a directory that already has a good cache file; the one read counted below shows
    // that without a key it isn't used.
    FileHasher memory_only(m_dir.path(), std::nullopt,
                           [this](const std::filesystem::path& path, HashKind kind) {
                               std::lock_guard lock(m_mutex);
                               ++m_reads[path.filename().string()];
                               return compute_hash(path, kind);
                           });
    int before = reads("data.grf");
    ASSERT_TRUE(memory_only.hash(m_dir / "data.grf", HashKind::Plain));
    EXPECT_EQ(reads("data.grf") - before, 1);
    // Removed first, so that the file's absence after save() shows that nothing was written. The
    // save still reports success.
    std::filesystem::remove(m_dir / k_hash_cache_file_name);
    ASSERT_TRUE(memory_only.save());
    EXPECT_FALSE(std::filesystem::exists(m_dir / k_hash_cache_file_name));
}

constexpr std::uint64_t k_piece = k_hash_piece_size;

using test::pattern;

// Writes `bytes` at `offset` of the file at `path`, in place.
void write_in_place(const std::filesystem::path& path, std::uint64_t offset,
                    const std::string& bytes) {
    // Opening for both reading and writing keeps the content and needs the file to exist. Writing
    // at or past the end extends it. The stream closes on return, so a stamp taken afterwards
    // includes the write.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A hasher of the usual kind (which keeps large files' pieces), at a clock 10 s ahead of the
// files' times, so that what it remembers is trusted by the next.
class PieceCache : public ::testing::Test {
protected:
    FileHasher run() {
        // The empty function leaves the reading to the hasher itself. Nothing is counted here;
        // tests look at bytes_read instead.
        return FileHasher(m_dir.path(), m_key, {}, [] { return now_ns() + 10 * k_second; });
    }

    // The file must exist, as the result is dereferenced unchecked.
    platform::FileStamp stamp() { return *platform::stamp_of_file(m_path); }

    test::TempDir m_dir;
    // Built from m_dir, which therefore has to be declared before it.
    std::filesystem::path m_path = m_dir / "data.grf";
    CacheKey m_key = derive_cache_key("the patcher's built-in material");
    const std::uint64_t m_size = 24 * k_piece + 100; // 25 pieces, the last of 100 bytes
};

// A file rewritten in a few places is hashed again from the pieces the writes touched (and the
// one whose length a resize changed), the others taken from the cache: the joined hash is the
// whole file's, and what it cost is those pieces' bytes.
TEST_F(PieceCache, ARewrittenRangeRehashesOnlyItsPieces) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<ByteRange> rewritten;
        std::uint64_t read; // bytes of the pieces the change touched
    };
    // Pieces count from 0. The 10 bytes from 3 * k_piece - 5 put 5 into piece 2 and 5 into piece
    // 3, so two whole pieces are read. Extending gives 26 * k_piece + 107 bytes: piece 24 grows
    // from 100 bytes to a full one, 25 is full and 26 has 107. For the truncated file the range
    // given is the part cut off, and only the 3 bytes left in piece 20 are read.
    const Case cases[] = {
        {"the first piece", [&] { write_in_place(m_path, 10, "0123456789"); }, {{10, 10}}, k_piece},
        {"the last, partial piece",
         [&] { write_in_place(m_path, m_size - 50, "abc"); },
         {{m_size - 50, 3}},
         100},
        {"across a boundary",
         [&] { write_in_place(m_path, 3 * k_piece - 5, "0123456789"); },
         {{3 * k_piece - 5, 10}},
         2 * k_piece},
        {"two pieces far apart",
         [&] {
             write_in_place(m_path, k_piece + 1, "x");
             // Offset 20 * k_piece is the first byte of piece 20, so piece 19 isn't touched.
             write_in_place(m_path, 20 * k_piece, "y");
         },
         {{k_piece + 1, 1}, {20 * k_piece, 1}},
         2 * k_piece},
        {"an extended file",
         [&] { write_in_place(m_path, m_size, pattern(2 * k_piece + 7, 9)); },
         {{m_size, 2 * k_piece + 7}},
         2 * k_piece + 107}, // the old last piece made whole, and on
        {"a truncated file",
         [&] { std::filesystem::resize_file(m_path, 20 * k_piece + 3); },
         {{20 * k_piece + 3, m_size - 20 * k_piece - 3}},
         3}, // the piece that now ends the file
        {"nothing", [] {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(m_path, pattern(m_size, 1));
        {
            FileHasher first = run();
            ASSERT_TRUE(first.hash(m_path, HashKind::Plain));
            ASSERT_TRUE(first.save());
        }
        FileHasher later = run();
        // Must be taken before the change: it is the stamp under which the cache holds the old
        // pieces, and so tells which of them still apply.
        platform::FileStamp before = stamp();
        c.change();
        auto rehashed = later.hash_rewritten(m_path, before, c.rewritten);
        ASSERT_TRUE(rehashed) << rehashed.error().message();
        // Computed from the whole file as the reference, so a wrongly reused piece would show both
        // in the hash and in the list of pieces.
        auto whole = compute_pieced_hash(m_path);
        ASSERT_TRUE(whole);
        EXPECT_EQ(rehashed->hash, whole->hash);
        EXPECT_EQ(rehashed->pieces, whole->pieces);
        // An exact count: reading one piece too many fails just as missing one would.
        EXPECT_EQ(rehashed->bytes_read, c.read);
        // Remembered for the file as it is now: the check that follows reads nothing.
        EXPECT_EQ(later.remembered_pieces(m_path, stamp()), whole->pieces);
        EXPECT_EQ(later.hash(m_path, HashKind::Plain), whole->hash);
    }
}

// Without pieces it can trust for the stamp the file had, the whole file is read: none kept yet,
// a file changed behind the stamp the caller names, a cache entry changed by hand, or pieces the
// version before did not keep.
TEST_F(PieceCache, WithoutTrustedPiecesTheWholeFileIsRead) {
    auto cache_file = [&] { return m_dir / k_hash_cache_file_name; };
    struct Case {
        const char* name;
        std::function<void()> before_the_run; // after the first run saved its cache
    };
    const Case cases[] = {
        {"a stale stamp",
         [&] {
             // The write is in none of the ranges named later, so reusing the cached pieces would
             // give a wrong hash. Setting the time back by 30 s makes the stamp differ from the
             // cached one however coarse the file system's clock is.
             write_in_place(m_path, 5 * k_piece, "changed behind the cache's back");
             std::filesystem::last_write_time(m_path, std::filesystem::last_write_time(m_path) -
                                                          std::chrono::seconds(30));
         }},
        {"a tampered entry",
         [&] {
             std::string text = test::read_text(cache_file());
             // The pieces' field stands just before the path. For 25 values of 32 bytes it has
             // 1068 characters, of which only the last is padding, so ten from the end is a digit.
             std::size_t at = text.find(" data.grf\n") - 10; // inside the pieces' base64
             // Swaps in another base64 digit, so the field still decodes to values of the right
             // length and only the authentication code tells the difference.
             text[at] = text[at] == 'A' ? 'B' : 'A';
             test::write_text(cache_file(), text);
         }},
        {"no cache", [&] { std::filesystem::remove(cache_file()); }},
        {"entries of the version before",
         [&] {
             // An entry without pieces, as the version before wrote it, taken from a run whose
             // hasher kept none.
             std::filesystem::remove(cache_file());
             // The cache was removed first, so this run has to hash the file itself and has no
             // pieces to carry over.
             FileHasher whole_only(m_dir.path(), m_key, compute_hash,
                                   [] { return now_ns() + 10 * k_second; });
             ASSERT_TRUE(whole_only.hash(m_path, HashKind::Plain));
             ASSERT_TRUE(whole_only.save());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(m_path, pattern(m_size, 2));
        {
            FileHasher first = run();
            ASSERT_TRUE(first.hash(m_path, HashKind::Plain));
            ASSERT_TRUE(first.save());
        }
        // Done before the next hasher is built, so that it meets the altered file or cache.
        c.before_the_run();
        FileHasher later = run();
        platform::FileStamp before = stamp();
        EXPECT_TRUE(later.remembered_pieces(m_path, before).empty());
        write_in_place(m_path, 7, "x");
        auto rehashed = later.hash_rewritten(m_path, before, std::vector<ByteRange>{{7, 1}});
        ASSERT_TRUE(rehashed) << rehashed.error().message();
        // Only one byte was rewritten and named, yet all is read. None of the cases changes the
        // length, so the total is m_size.
        EXPECT_EQ(rehashed->bytes_read, m_size);
        EXPECT_EQ(rehashed->hash, *compute_file_hash(m_path));
    }
}

TEST(HashCacheText, ReadsBackWhatItWritesAndNothingElse) {
    // The path has a space and a letter outside ASCII; it is the last field and ends at the
    // newline, so a space in it does no harm. The numbers all differ, so two fields swapped on
    // writing or reading would show.
    CacheEntry entry{.path = "data/ü x.grf",
                     .kind = HashKind::CanonicalExe,
                     .stamp = {.size = 7,
                               .modified_ns = 1700000000123456789,
                               .changed_ns = 1700000000123456790,
                               .device = 2049,
                               .file_id = 1234567},
                     .hashed_at_ns = 1700000100000000000,
                     .hash = std::string(64, 'a'),
                     .pieces = {}};
    CacheKey key = derive_cache_key("material");
    std::string text = hash_cache_text({&entry, 1}, key);
    auto entries = parse_hash_cache(text, key);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front(), entry);

    entry.kind = HashKind::CheckedArchive;
    entries = parse_hash_cache(hash_cache_text({&entry, 1}, key), key);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->front(), entry);

    // An empty text, a header without its newline, a line with too few fields and an empty line:
    // each makes the parse fail as a whole.
    for (const char* bad : {"", "quorvane-hash-cache 2", "quorvane-hash-cache 2\nplain",
                            "quorvane-hash-cache 2\n\n"}) {
        EXPECT_FALSE(parse_hash_cache(bad, key)) << bad;
    }
    std::string header = text.substr(0, text.find('\n') + 1);
    std::string line = text.substr(header.size());
    // Each change breaks the form of one field: the kind's case, a hash one digit short, a
    // negative size, a size with a letter after it, an absolute path, a tab in the path. These
    // make the whole parse fail, unlike a well-formed line with a wrong code, which is only left
    // out.
    for (auto [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
             {"exe ", "EXE "},
             {std::string(64, 'a'), std::string(63, 'a')},
             {" 7 ", " -7 "},
             {" 7 ", " 7x "},
             {"data/", "/data/"},
             {"data/", "a\tb/"}}) {
        std::string changed = line;
        changed.replace(changed.find(from), from.size(), to);
        EXPECT_FALSE(parse_hash_cache(header + changed, key)) << to;
    }
}

// The pieces' values go with the entry, authenticated with it; a pieces field that is not whole
// values in base64 makes the file unusable, and what passes the bound is written without them.
TEST(HashCacheText, KeepsThePiecesOfAnEntryWithinABound) {
    CacheKey key = derive_cache_key("material");
    CacheEntry entry{.path = "data.grf",
                     .kind = HashKind::Plain,
                     .stamp = {.size = 3 * 1024 * 1024},
                     .hashed_at_ns = 1700000100000000000,
                     .hash = std::string(64, 'c'),
                     .pieces = std::vector<PieceValue>(3)};
    // One bit in the second value's first byte and one in the third's last, the rest zero: values
    // that were reordered, shifted or cut short would not compare equal.
    entry.pieces[1][0] = 0x80;
    entry.pieces[2][31] = 0x01;
    std::string text = hash_cache_text({&entry, 1}, key);
    auto entries = parse_hash_cache(text, key);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front(), entry);

    // The searched text is the time of hashing, 19 digits, with a space on each side: 21
    // characters, after which the pieces' field begins.
    std::string field = text.substr(text.find(" 1700000100000000000 ") + 21);
    field = field.substr(0, field.find(' '));
    // Three values are 96 bytes, or 128 characters without padding. Dropping 4 characters leaves
    // 93 bytes, not a multiple of 32; the others are no valid base64, or an empty field.
    for (const std::string& bad :
         {field.substr(4), std::string("x"), field + "A==", std::string()}) {
        std::string changed = text;
        changed.replace(changed.find(field), field.size(), bad);
        EXPECT_FALSE(parse_hash_cache(changed, key)) << bad;
    }
    std::string forged = text;
    // The first value is all zeros, so the field starts with "AAAA" and becomes "BAAA": still 96
    // bytes of valid base64. The parse therefore succeeds, and the entry is dropped for its code.
    forged.replace(forged.find(field), 4, field[0] == 'A' ? "BAAA" : "AAAA");
    auto refused = parse_hash_cache(forged, key);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->empty()) << "changed pieces were taken under the entry's code";

    std::vector<CacheEntry> many(2, entry);
    // One below the bound, so the 3 pieces of the second entry would bring the total to
    // k_max_cached_pieces + 2. That entry loses its pieces but keeps its hash.
    many[0].pieces.resize(k_max_cached_pieces - 1);
    many[1].path = "other.grf";
    entries = parse_hash_cache(hash_cache_text(many, key), key);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(entries->at(0).pieces.size(), k_max_cached_pieces - 1);
    EXPECT_TRUE(entries->at(1).pieces.empty());
    EXPECT_EQ(entries->at(1).hash, entry.hash);
}

// A cache file the patcher of the version before wrote: its entries are taken, without pieces.
TEST(HashCacheText, ReadsTheCacheOfTheVersionBefore) {
    // A literal, not text made by hash_cache_text, so a change to how the key or the code is
    // computed would show here, where a round trip would not notice it. The path directly follows
    // the time of hashing, with no pieces' field between them.
    const std::string before =
        "quorvane-hash-cache 2\n"
        "0ef1722ebe4e993696172943f7f7e5b7 plain "
        "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb 7 1700000000123456789 "
        "1700000000123456790 2049 1234567 1700000100000000000 data.grf\n";
    auto entries = parse_hash_cache(before, derive_cache_key("material"));
    // Parsing also succeeds when a code doesn't match, with the entry left out; the size check
    // that follows is what shows the code was accepted.
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front(), (CacheEntry{.path = "data.grf",
                                            .kind = HashKind::Plain,
                                            .stamp = {.size = 7,
                                                      .modified_ns = 1700000000123456789,
                                                      .changed_ns = 1700000000123456790,
                                                      .device = 2049,
                                                      .file_id = 1234567},
                                            .hashed_at_ns = 1700000100000000000,
                                            .hash = std::string(64, 'b'),
                                            .pieces = {}}));
}

} // namespace
} // namespace qv::hashing
