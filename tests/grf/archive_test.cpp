/*
 * Exercises the archive reader end to end: a test describes an archive with TestArchive, turns it
 * into bytes, and the fixture writes them to disk and parses them with read_grf. Fields set by
 * hand, such as raw_count or table_size, make the header disagree with the real table. Many of the
 * numbers rest on one rule: the file count is raw_count minus skip minus 7, held at zero when that
 * would be negative. A bad signature or a damaged table must give an error, while a count that
 * does not match the records still gives a result.
 */
#include "grf/archive.hpp"
#include "support/grf_builder.hpp"
#include "support/log_capture.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::grf {
namespace {

using test::TestArchive;
using test::TestEntry;

class ReadGrf : public ::testing::Test {
protected:
    Result<GrfArchive> read(const std::string& bytes) {
        // Every call overwrites the same file, so a test can read several archives in turn.
        test::write_text(m_dir / "data.grf", bytes);
        return read_grf(m_dir / "data.grf");
    }

    // GoogleTest builds a new fixture for each test, so no archive is left over from another test.
    test::TempDir m_dir;
};

TEST_F(ReadGrf, ReadsHeaderAndTable) {
    TestArchive archive{.entries = {{.name = "data\\a.txt", .content = "hello", .flags = 3},
                                    {.name = "data\\b.txt", .content = "world!"}},
                        .skip = 2,
                        .version = 0x200};
    // Has to exist before the read, because the messages checked below are logged during parsing.
    test::LogCapture capture;
    auto result = read(archive.bytes());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->header.file_count, 2u);
    EXPECT_EQ(result->header.skip, 2u);
    EXPECT_EQ(result->header.version, 0x200u);
    // The explicit length is needed because the literal begins with a NUL; without it the string
    // would be empty.
    EXPECT_EQ(std::string(result->header.reserved.begin(), result->header.reserved.end()),
              std::string("\0RESERVED_BYTES", 15));
    ASSERT_EQ(result->entries.size(), 2u);
    const GrfEntry& first = result->entries[0];
    EXPECT_EQ(first.raw_name, "data\\a.txt");
    EXPECT_EQ(first.display_name, "data\\a.txt");
    EXPECT_EQ(first.uncompressed_size, 5u);
    EXPECT_EQ(first.flags, 3u);
    EXPECT_EQ(first.offset, 0u);
    // Offsets count from the first content, not from the start of the file, and the second content
    // begins right where the first one's compressed bytes end.
    EXPECT_EQ(result->entries[1].offset, first.compressed_size);
    EXPECT_TRUE(capture.contains("GRF version: 0x200, files: 2"));
    EXPECT_TRUE(capture.contains("Successfully parsed 2 file entries (header claimed 2)"));
    // The raw count of 11 is 2 files plus a skip of 2 plus 7.
    EXPECT_TRUE(
        capture.contains("GRF Header: offset=" + fmt::format("{:#x}", result->header.offset) +
                         ", skip=2, raw_count=11, calc_count=2, version=0x200"));
}

// The table's announced decompressed size only sizes a buffer: whatever it says, the same
// records are read.
TEST_F(ReadGrf, TheAnnouncedTableSizeChangesNothing) {
    std::vector<TestEntry> entries;
    for (int i = 0; i < 300; ++i)
        entries.push_back({.name = "data\\file" + std::to_string(i), .content = "x"});
    // The 300 records take 8890 bytes (name, terminator and 17 bytes each), so the first three
    // values are too small and the last two too large. The largest even exceeds the limit on
    // decompressed tables, yet must not be refused.
    for (std::uint32_t announced : {0u, 1u, 4000u, 1'000'000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(announced);
        auto result =
            read(TestArchive{.entries = entries, .table_content_size = announced}.bytes());
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->entries.size(), 300u);
        EXPECT_TRUE(result->table_complete);
        EXPECT_EQ(result->entries[299].raw_name, "data\\file299");
    }
}

TEST_F(ReadGrf, AnyByteMayFollowTheSignature) {
    TestArchive archive{.entries = {{.name = "a", .content = "x"}}, .byte_15 = '\x7f'};
    EXPECT_TRUE(read(archive.bytes()));
}

TEST_F(ReadGrf, RefusesWhatIsNotAnArchive) {
    std::string valid = TestArchive{.entries = {{.name = "a", .content = "x"}}}.bytes();
    std::string wrong_magic = valid;
    wrong_magic[0] = 'm';
    EXPECT_EQ(read(wrong_magic).error().message(), "Invalid GRF signature");
    // A correct but cut signature is reported as a short file, not as a wrong signature.
    EXPECT_EQ(read("Master").error().message(), "unexpected end of file");
    EXPECT_EQ(read(valid.substr(0, 45)).error().message(), "unexpected end of file");

    auto missing = read_grf(m_dir / "missing.grf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Failed to open GRF: " + (m_dir / "missing.grf").string());
    // The outer message names the path and the cause holds the system's reason. This must stop the
    // test on null, since the next line dereferences the cause.
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(missing.error().cause()->message(), test::missing_file_text());
}

TEST_F(ReadGrf, ClampedCountsGiveAnEmptyArchiveWithoutReadingTheTable) {
    struct Case {
        std::uint32_t raw_count, skip;
    };
    // Less skip and 7, these give 0, -2, -14, 0 and -7. Unsigned arithmetic without the clamp
    // would turn the negative ones into huge counts.
    for (Case c : {Case{7, 0}, Case{5, 0}, Case{3, 10}, Case{17, 10}, Case{0, 0}}) {
        // The table offset points far past the end: it must never be used.
        TestArchive archive{.entries = {{.name = "a", .content = "x"}},
                            .skip = c.skip,
                            .raw_count = c.raw_count,
                            .table_offset = 0x7fffffff};
        test::LogCapture capture;
        auto result = read(archive.bytes());
        ASSERT_TRUE(result) << c.raw_count << "/" << c.skip << ": " << result.error().message();
        EXPECT_TRUE(result->entries.empty());
        EXPECT_EQ(result->header.file_count, 0u);
        EXPECT_TRUE(capture.contains("Empty GRF file, no entries to read"));
    }
}

TEST_F(ReadGrf, ParsesAtMostTheClaimedNumberOfRecords) {
    std::vector<TestEntry> three = {{.name = "a", .content = "1"},
                                    {.name = "b", .content = "2"},
                                    {.name = "c", .content = "3"}};
    // 12 - 4 - 7 claims one file, so the other two records in the table are ignored.
    auto one = read(TestArchive{.entries = three, .skip = 4, .raw_count = 4 + 8}.bytes());
    ASSERT_TRUE(one);
    EXPECT_EQ(one->entries.size(), 1u);

    // Fewer records than claimed: the complete ones, and the claimed count stays.
    auto more = read(TestArchive{.entries = three, .raw_count = 7 + 5}.bytes());
    ASSERT_TRUE(more);
    EXPECT_EQ(more->entries.size(), 3u);
    EXPECT_EQ(more->header.file_count, 5u);
}

TEST_F(ReadGrf, StopsQuietlyAtAnIncompleteRecord) {
    // A complete record: the name, its NUL, then 17 bytes of fixed fields. The NUL is added as a
    // char because it would end a string literal.
    std::string record = std::string("full") + '\0' + std::string(17, '\x01');
    struct Case {
        std::string table;
        std::size_t entries;
    };
    const Case cases[] = {
        {record + "cut" + '\0' + std::string(16, '\x01'), 1}, // 16 bytes after the terminator
        {record + "no terminator", 1},
        {std::string(1, '\0') + std::string(17, '\x02'), 1}, // an empty name is a valid entry
        {"", 0},
    };
    for (const Case& c : cases) {
        // 10 - 7 claims three files, more than any of these tables holds, so parsing ends because
        // of the data and not the count.
        auto result =
            read(TestArchive{.entries = {}, .raw_count = 7 + 3, .table = c.table}.bytes());
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->entries.size(), c.entries);
        EXPECT_EQ(result->header.file_count, 3u);
    }
}

TEST_F(ReadGrf, KeepsNameBytesAndShowsInvalidUtf8AsReplacement) {
    std::string name = "data\\\xb0\xa1.txt"; // EUC-KR bytes are not UTF-8
    auto result = read(TestArchive{.entries = {{.name = name, .content = "x"}}}.bytes());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->entries[0].raw_name, name);
    // Each of the two invalid bytes becomes its own U+FFFD, which is three bytes in UTF-8. Only
    // raw_name still identifies the entry exactly.
    EXPECT_EQ(result->entries[0].display_name, "data\\\xef\xbf\xbd\xef\xbf\xbd.txt");
}

TEST_F(ReadGrf, ReadsOtherVersionsWithTheSameLayout) {
    for (std::uint32_t version : {0x103u, 0x300u}) {
        auto result = read(
            TestArchive{.entries = {{.name = "a", .content = "x"}}, .version = version}.bytes());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->header.version, version);
        EXPECT_EQ(result->entries.size(), 1u);
    }
}

TEST_F(ReadGrf, ChecksTheTableSizeBeforeAllocating) {
    TestArchive archive{.entries = {{.name = "a", .content = "x"}}};
    // One byte above the accepted maximum; the real table stays tiny, so only the header's claim
    // can trigger this error.
    archive.table_size = 100'000'001;
    EXPECT_EQ(read(archive.bytes()).error().message(),
              "File table compressed size seems unreasonable: 100000001 bytes. GRF file may be "
              "corrupted.");
    archive.table_size = 100'000'000; // accepted, then found short
    auto result = read(archive.bytes());
    ASSERT_FALSE(result);
    // Only the beginning is compared, since the number of bytes found depends on how well the
    // table compressed.
    EXPECT_TRUE(result.error().message().starts_with(
        "Failed to read complete file table: expected 100000000 bytes, got "))
        << result.error().message();
}

TEST_F(ReadGrf, RefusesDamagedTables) {
    std::string bytes = TestArchive{.entries = {{.name = "a", .content = "x"}}}.bytes();
    // The table is the last thing in the file, so cutting the end shortens it and leaves the
    // header whole.
    bytes.resize(bytes.size() - 3);
    auto short_table = read(bytes);
    ASSERT_FALSE(short_table);
    EXPECT_TRUE(short_table.error().message().starts_with("Failed to read complete file table"));

    // A table whose bytes are not zlib.
    TestArchive garbage{.entries = {{.name = "a", .content = "x"}}};
    std::string corrupt = garbage.bytes();
    // Changes two bytes near the end but keeps the length, so the table is read in full and the
    // failure comes from decompressing it.
    corrupt[corrupt.size() - 10] ^= 0x55;
    corrupt[corrupt.size() - 9] ^= 0x55;
    EXPECT_FALSE(read(corrupt));

    // The table offset beyond the end of the file.
    EXPECT_EQ(read(TestArchive{.entries = {{.name = "a", .content = "x"}}, .table_offset = 1 << 20}
                       .bytes())
                  .error()
                  .message(),
              "unexpected end of file");
}

TEST_F(ReadGrf, RefusesATableThatInflatesBeyondTheLimit) {
    // One byte over the limit. A single repeated letter compresses to a small fraction of that, so
    // the table passes the compressed size check and is stopped only while inflating. The raw
    // count of 8 claims one file, as a count of zero would skip the table altogether.
    std::string records(k_max_table_size + 1, 'n'); // one endless name
    auto result = read(TestArchive{.entries = {}, .raw_count = 8, .table = records}.bytes());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "File table is larger than 268435456 bytes when decompressed. GRF file may be "
              "corrupted.");
}

} // namespace
} // namespace qv::grf
