#include "hashing/file_hash.hpp"
#include "hashing/file_hasher.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>

namespace qv::hashing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t k_second = 1000000000;

// A hasher over the test directory whose reads are counted, at a clock the test moves.
class Hashing : public ::testing::Test {
protected:
    FileHasher run() {
        return FileHasher(
            m_dir.path(),
            [this](const std::filesystem::path& path, HashKind kind) {
                std::lock_guard lock(m_mutex);
                ++m_reads[path.filename().string()];
                return compute_hash(path, kind);
            },
            [this] { return now_ns() + m_later; });
    }

    int reads(const std::string& name) {
        std::lock_guard lock(m_mutex);
        return m_reads[name];
    }

    // A run that hashes `name` and saves the cache, then a later run's reads of it.
    int reads_in_a_later_run(const std::string& name) {
        m_later += 10 * k_second;
        FileHasher later = run();
        int before = reads(name);
        auto hash = later.hash(m_dir / name, HashKind::Plain);
        EXPECT_TRUE(hash) << hash.error().message();
        EXPECT_EQ(*hash, *compute_file_hash(m_dir / name));
        EXPECT_TRUE(later.save());
        return reads(name) - before;
    }

    void hash_and_save(const std::string& name) {
        FileHasher first = run();
        ASSERT_TRUE(first.hash(m_dir / name, HashKind::Plain));
        ASSERT_TRUE(first.save());
    }

    test::TempDir m_dir;
    std::mutex m_mutex;
    std::map<std::string, int> m_reads;
    std::int64_t m_later = 10 * k_second; // the files were written 10 s before the first run
};

TEST_F(Hashing, AFileIsReadOncePerRunAndNotAtAllWhileUnchanged) {
    test::write_text(m_dir / "data.grf", "archive");
    FileHasher hasher = run();
    ASSERT_EQ(hasher.hash(m_dir / "data.grf", HashKind::Plain),
              compute_file_hash(m_dir / "data.grf"));
    ASSERT_TRUE(hasher.hash(m_dir / "./data.grf", HashKind::Plain));
    EXPECT_EQ(reads("data.grf"), 1);
    // The canonical hash is another hash of the same file.
    ASSERT_TRUE(hasher.hash(m_dir / "data.grf", HashKind::CanonicalExe));
    EXPECT_EQ(reads("data.grf"), 2);
    ASSERT_TRUE(hasher.save());

    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
}

TEST_F(Hashing, AnythingThatMayHaveChangedTheFileIsHashedAgain) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    };
    const Case cases[] = {
        {"content changed in place, modification time restored (the change time moves)",
         [](const std::filesystem::path& path) {
             auto modified = std::filesystem::last_write_time(path);
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << "ARCHIVE";
             std::filesystem::last_write_time(path, modified);
         }},
        {"replaced by another file of the same content",
         [](const std::filesystem::path& path) {
             test::write_text(path.string() + ".new", "archive");
             std::filesystem::rename(path.string() + ".new", path);
         }},
        {"grown", [](const std::filesystem::path& path) { test::write_text(path, "archive!"); }},
    };
    for (const Case& c : cases) {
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
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 1);
    // Hashed again, it is remembered again.
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
}

TEST_F(Hashing, AFileChangedJustBeforeItsHashingIsNotTrustedNextRun) {
    m_later = 0;
    test::write_text(m_dir / "data.grf", "archive");
    hash_and_save("data.grf"); // within the timestamp slack of the write
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 1);
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
}

TEST_F(Hashing, ABadCacheFileIsIgnoredAndReplaced) {
    test::write_text(m_dir / "data.grf", "archive");
    hash_and_save("data.grf");
    std::string good = test::read_text(m_dir / k_hash_cache_file_name);
    std::string outside = good;
    outside.replace(outside.rfind("data.grf"), 8, "../x.grf");
    const std::pair<const char*, std::string> cases[] = {
        {"truncated", good.substr(0, good.size() - 5)},
        {"foreign", "{\"entries\": [[[[[[[[[[]]]]]]]]]]}"},
        {"binary", std::string("\x00\xff\x01quorvane", 11)},
        {"huge", good + std::string(k_max_cache_size, '\n')},
        {"a path outside the game directory", outside},
        {"another version", "quorvane-hash-cache 2\n" + good.substr(good.find('\n') + 1)},
    };
    for (const auto& [what, text] : cases) {
        test::write_text(m_dir / k_hash_cache_file_name, text);
        EXPECT_EQ(reads_in_a_later_run("data.grf"), 1) << what;
        EXPECT_EQ(parse_hash_cache(test::read_text(m_dir / k_hash_cache_file_name))->size(), 1u)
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
    EXPECT_EQ(reads_in_a_later_run("data.grf"), 0);
    auto entries = parse_hash_cache(test::read_text(m_dir / k_hash_cache_file_name));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().path, "data.grf");
}

TEST_F(Hashing, FilesOutsideTheGameDirectoryAndErrorsAreNeverRemembered) {
    test::TempDir other;
    test::write_text(other / "x.grf", "elsewhere");
    FileHasher hasher = run();
    ASSERT_TRUE(hasher.hash(other / "x.grf", HashKind::Plain));
    ASSERT_TRUE(hasher.hash(other / "x.grf", HashKind::Plain));
    EXPECT_EQ(reads("x.grf"), 2);
    auto missing = hasher.hash(m_dir / "missing.grf", HashKind::Plain);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              compute_file_hash(m_dir / "missing.grf").error().message());
    ASSERT_TRUE(hasher.save());
    EXPECT_EQ(parse_hash_cache(test::read_text(m_dir / k_hash_cache_file_name))->size(), 0u);
}

TEST(HashCacheText, ReadsBackWhatItWritesAndNothingElse) {
    CacheEntry entry{.path = "data/ü x.grf",
                     .kind = HashKind::CanonicalExe,
                     .stamp = {.size = 7,
                               .modified_ns = 1700000000123456789,
                               .changed_ns = 1700000000123456790,
                               .device = 2049,
                               .file_id = 1234567},
                     .hashed_at_ns = 1700000100000000000,
                     .hash = std::string(64, 'a')};
    std::string text = hash_cache_text({&entry, 1});
    auto entries = parse_hash_cache(text);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front(), entry);

    for (const char* bad : {"", "quorvane-hash-cache 1", "quorvane-hash-cache 1\nplain",
                            "quorvane-hash-cache 1\n\n"}) {
        EXPECT_FALSE(parse_hash_cache(bad)) << bad;
    }
    std::string line = text.substr(text.find('\n') + 1);
    for (auto [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
             {"exe ", "EXE "},
             {std::string(64, 'a'), std::string(63, 'a')},
             {" 7 ", " -7 "},
             {" 7 ", " 7x "},
             {"data/", "/data/"},
             {"data/", "a\tb/"}}) {
        std::string changed = line;
        changed.replace(changed.find(from), from.size(), to);
        EXPECT_FALSE(parse_hash_cache("quorvane-hash-cache 1\n" + changed)) << to;
    }
}

} // namespace
} // namespace qv::hashing
