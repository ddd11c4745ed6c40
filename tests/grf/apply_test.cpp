/*
 * Checks how a JSON patch is applied to a GRF archive by working on real files in a temporary
 * directory and looking at what is left there. A test builds an archive and a patch in memory,
 * writes both out, runs apply_grf_patch or drives an ArchiveMerge by hand, then parses the
 * rewritten file with the test support's own parser and compares captured log lines. Failure tests
 * also compare the archive with its bytes from before the run and check whether the backup and
 * temporary files remain. The Linux tests mount files or small volumes to provoke a busy archive
 * and a full disk, so they skip themselves where mounting is refused.
 */
#include "grf/apply.hpp"
#include "grf/rebuild.hpp"
#include "support/grf_builder.hpp"
#include "support/log_capture.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <utility>
#ifdef __linux__
#include <sys/mount.h>
#endif

namespace qv::grf {
namespace {

using test::ParsedArchive;
using test::TestArchive;
using test::TestEntry;
using test::TestPatchFile;

// GoogleTest constructs a new fixture for each test, so m_dir and m_original are not shared
// between tests. File names are fixed inside m_dir, which is why the tests can ask for
// data.grf.backup and data.grf.tmp by name.
class ApplyGrfPatch : public ::testing::Test {
protected:
    std::filesystem::path archive_path() const { return m_dir / "data.grf"; }
    std::filesystem::path patch_path() const { return m_dir / "patch.json"; }

    // Writes the archive afresh on every call. A second apply in the same test therefore starts
    // from the archive it is given, not from the outcome of the first, and m_original then holds
    // the bytes of the latest call.
    Result<> apply(const TestArchive& archive, const std::vector<TestPatchFile>& files,
                   const std::vector<std::string>& deletions) {
        m_original = archive.bytes();
        test::write_text(archive_path(), m_original);
        test::write_text(patch_path(), test::patch_json(files, deletions));
        return apply_grf_patch(archive_path(), patch_path());
    }

    // Parses the file with the test support's parser instead of read_grf, so a mistake shared by
    // the production reader and writer does not hide itself. The file is read again on each call,
    // so the answer follows its current state.
    ParsedArchive result() const {
        return test::parse_archive_bytes(test::read_text(archive_path()));
    }

    std::vector<std::string> names() const {
        std::vector<std::string> names;
        // The loop binds to a data member of the temporary that result() returns, which extends
        // the life of the whole temporary until the loop ends. Reaching the entries through a
        // function that returns a reference would not give that guarantee.
        for (const auto& entry : result().entries)
            names.push_back(entry.name);
        return names;
    }

    bool exists(const char* name) const { return std::filesystem::exists(m_dir / name); }

    test::TempDir m_dir;
    // Set by apply, or by hand in a test that writes the archive itself; failure tests compare the
    // file on disk with it.
    std::string m_original;
};

// The common starting archive. The middle entry's flags (5) differ from its neighbours', and the
// skip value is not zero, so a rebuild that lost or mixed up these values would show in the
// comparisons.
TestArchive three_files() {
    return TestArchive{.entries = {{.name = "data\\a.txt", .content = "alpha", .flags = 1},
                                   {.name = "data\\b.txt", .content = "bravo", .flags = 5},
                                   {.name = "data\\c.txt", .content = "charlie", .flags = 1}},
                       .skip = 3,
                       .version = 0x103};
}

TEST_F(ApplyGrfPatch, RebuildsALayoutWithoutGapsAndTheExpectedContents) {
    test::LogCapture capture;
    // One deletion, one update and one addition in a single patch: 3 entries - 1 + 1 gives 3
    // again, with data\b.txt kept in its place and data\new.txt at the end.
    auto applied = apply(three_files(), {{"data\\b.txt", "BRAVO!", 9}, {"data\\new.txt", "n", 2}},
                         {"data\\c.txt"});
    ASSERT_TRUE(applied) << applied.error().message();

    ParsedArchive archive = result();
    ASSERT_EQ(archive.entries.size(), 3u);
    // The header stores the file count plus the skip value plus 7, here 3 + 3 + 7 = 13. A reader
    // has to subtract both to get the count back.
    EXPECT_EQ(archive.raw_count, 3u + 3 + 7);
    EXPECT_EQ(archive.skip, 3u);
    EXPECT_EQ(archive.version, 0x103u);
    // The length is passed explicitly because the text begins with a NUL: built from the pointer
    // alone, the string would be empty. 1 NUL and 14 characters make 15.
    EXPECT_EQ(archive.reserved, std::string("\0RESERVED_BYTES", 15));
    struct Expected {
        const char* name;
        const char* content;
        std::uint8_t flags;
    };
    const Expected expected[] = {
        {"data\\a.txt", "alpha", 1}, {"data\\b.txt", "BRAVO!", 9}, {"data\\new.txt", "n", 2}};
    // Running sum of the stored sizes. Each entry must begin exactly where the one before it
    // ended, counted from the end of the header, so a single gap or overlap breaks every later
    // comparison.
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& entry = archive.entries[i];
        EXPECT_EQ(entry.name, expected[i].name);
        EXPECT_EQ(entry.content, expected[i].content);
        EXPECT_EQ(entry.flags, expected[i].flags);
        EXPECT_EQ(entry.uncompressed_size, entry.content.size());
        // Equal sizes mean that no padding follows the stored bytes.
        EXPECT_EQ(entry.aligned_size, entry.compressed_size);
        EXPECT_EQ(entry.offset, offset);
        offset += entry.compressed_size;
    }
    EXPECT_EQ(archive.offset, offset);
    // Offsets count from the end of the 46-byte header, so the table's position in the file is 46
    // plus the sum of the stored sizes.
    EXPECT_EQ(archive.table_position, 46u + offset);

    // Read back by the reader itself: the table it yields is the one written.
    auto reread = read_grf(archive_path());
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->entries.size(), 3u);
    EXPECT_EQ(reread->entries[2].raw_name, "data\\new.txt");
    EXPECT_EQ(reread->header.file_count, 3u);

    EXPECT_FALSE(exists("data.grf.backup"));
    EXPECT_FALSE(exists("data.grf.tmp"));
    for (const char* line :
         {"Created backup: ", "Deletion summary: 1 deleted, 0 not found",
          "File operation summary: 1 updated, 1 added", "  Total files in GRF after patching: 3",
          "Building new GRF with 3 files", "Processing file 2/3: data\\b.txt",
          "  - Deleted: 1 files", "  - Not found (skipped): 0 files", "  - Updated: 1 files",
          "  - Added: 1 new files", "Final GRF contains 3 total files"}) {
        // Only the presence of each line is checked here, as a prefix and in no particular order;
        // the order of the opening lines is checked further down.
        bool found = false;
        for (const std::string& message : capture.messages())
            found = found || message.starts_with(line);
        EXPECT_TRUE(found) << line;
    }
    EXPECT_TRUE(capture.contains("Deleted backup file: " + (m_dir / "data.grf.backup").string()));
    // The archive is read beside the patch, but its lines follow the patch's.
    const char* first_lines[] = {
        "Applying patch ",    "Patch contains 2 file(s) to add/update and 1",
        "Reading GRF file: ", "GRF file size: ",
        "GRF Header: ",       "GRF version: 0x103",
        "File table: ",       "Successfully parsed 3 file entries",
        "Created backup: "};
    // Must be an ASSERT: the loop below indexes the messages up to this size and would run past
    // the end of a shorter log.
    ASSERT_GE(capture.messages().size(), std::size(first_lines));
    for (std::size_t i = 0; i < std::size(first_lines); ++i)
        EXPECT_TRUE(capture.messages()[i].starts_with(first_lines[i])) << capture.messages()[i];
}

TEST_F(ApplyGrfPatch, UnchangedEntriesKeepTheirStoredBytes) {
    // Stored at level 1: a recompression at level 6 would give other bytes.
    std::string content(50000, 'x');
    // Breaks up the run of 'x' at every seventh byte, so that the compression level has something
    // to make a difference on.
    for (std::size_t i = 0; i < content.size(); i += 7)
        content[i] = static_cast<char>('a' + i % 26);
    std::string stored = test::zlib_compress(content, 1);
    TestArchive archive{.entries = {{.name = "keep", .content = content, .stored = stored},
                                    {.name = "change", .content = "old"}}};
    ASSERT_TRUE(apply(archive, {{"change", "new", 1}}, {}));
    std::string bytes = test::read_text(archive_path());
    auto parsed = test::parse_archive_bytes(bytes);
    EXPECT_EQ(parsed.entries[0].compressed_size, stored.size());
    // The kept entry comes first, so its data starts at offset 0, directly after the 46-byte
    // header.
    EXPECT_EQ(bytes.substr(46, stored.size()), stored);
    EXPECT_EQ(parsed.entries[0].uncompressed_size, content.size());
}

// Deletions are carried out before the files are added. The name is gone by the time its new
// content arrives, so it counts as one deletion and one addition rather than an update, and it
// loses its first place.
TEST_F(ApplyGrfPatch, DeleteThenAddMovesTheEntryToTheEnd) {
    test::LogCapture capture;
    ASSERT_TRUE(apply(three_files(), {{"data\\a.txt", "again", 1}}, {"data\\a.txt"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"data\\b.txt", "data\\c.txt", "data\\a.txt"}));
    EXPECT_EQ(result().entries[2].content, "again");
    EXPECT_TRUE(capture.contains("  - Deleted: 1 files"));
    EXPECT_TRUE(capture.contains("  - Added: 1 new files"));
}

TEST_F(ApplyGrfPatch, ADeletePathRemovesEveryMatchAndCountsOnce) {
    TestArchive archive{.entries = {{.name = "twin", .content = "1"},
                                    {.name = "other", .content = "2"},
                                    {.name = "twin", .content = "3"}}};
    test::LogCapture capture;
    // The first "twin" removes both entries of that name but counts as 1 deletion. The second
    // finds nothing left and counts as 1 not found, which is not an error.
    ASSERT_TRUE(apply(archive, {}, {"twin", "twin"}));
    EXPECT_EQ(names(), std::vector<std::string>{"other"});
    EXPECT_TRUE(capture.contains("Deletion summary: 1 deleted, 1 not found"));
}

// The first data\z.txt adds the entry. The second finds it already there and is counted as an
// update, yet content and flags both stay those of the first: hence 1 added and 1 updated for a
// single new entry.
TEST_F(ApplyGrfPatch, TheFirstOfTwoEqualPatchPathsGivesTheContent) {
    test::LogCapture capture;
    ASSERT_TRUE(
        apply(three_files(), {{"data\\z.txt", "first", 3}, {"data\\z.txt", "second", 4}}, {}));
    ParsedArchive archive = result();
    ASSERT_EQ(archive.entries.size(), 4u);
    EXPECT_EQ(archive.entries[3].content, "first");
    EXPECT_EQ(archive.entries[3].flags, 3u);
    EXPECT_TRUE(capture.contains("File operation summary: 1 updated, 1 added"));
}

// With nothing to change the archive is still rebuilt in full, and the entries come through with
// content and flags as they were. The summary reports zeros, and the backup made for the rebuild
// is gone afterwards.
TEST_F(ApplyGrfPatch, AnEmptyPatchRewritesEverythingAndReportsNothing) {
    test::LogCapture capture;
    ASSERT_TRUE(apply(three_files(), {}, {}));
    ParsedArchive archive = result();
    ASSERT_EQ(archive.entries.size(), 3u);
    EXPECT_EQ(archive.entries[1].content, "bravo");
    EXPECT_EQ(archive.entries[1].flags, 5u);
    EXPECT_TRUE(capture.contains("Processing 0 file deletions from GRF"));
    EXPECT_TRUE(capture.contains("  - Deleted: 0 files"));
    EXPECT_TRUE(capture.contains("  - Added: 0 new files"));
    EXPECT_FALSE(exists("data.grf.backup"));
}

TEST_F(ApplyGrfPatch, AnEmptyArchiveGetsNoBackupAndIsNeverReadForData) {
    // The table offset points nowhere: an empty archive's table is never read.
    TestArchive empty{.entries = {}, .table_offset = 0x7fffffff};
    test::LogCapture capture;
    // The deletion of "x" cannot match in an empty archive, and the patch must succeed all the
    // same and add both files in the patch's order.
    ASSERT_TRUE(apply(empty, {{"a", "1", 1}, {"b", "2", 1}}, {"x"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(capture.contains("Patching empty GRF, skipping backup"));
    EXPECT_FALSE(capture.contains("Created backup: " + (m_dir / "data.grf.backup").string()));
}

TEST_F(ApplyGrfPatch, SeparatorsAndCaseAreNotNormalised) {
    test::LogCapture capture;
    // Names are compared byte for byte. "data/b.txt" has byte 47 where the entry has 92, so
    // nothing is deleted; "DATA\A.TXT" differs in case, so it is appended as a fourth entry beside
    // data\a.txt. A deletion that finds nothing leaves the patch successful.
    ASSERT_TRUE(apply(three_files(), {{"DATA\\A.TXT", "upper", 1}}, {"data/b.txt"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"data\\a.txt", "data\\b.txt", "data\\c.txt",
                                                 "DATA\\A.TXT"}));
    EXPECT_TRUE(capture.contains("  \u2717 File NOT FOUND in GRF!"));
    EXPECT_TRUE(
        capture.contains("  Searched bytes: [100, 97, 116, 97, 47, 98, 46, 116, 120, 116]"));
    // The sample lists the archive's names with their bytes, numbered from 1, so a reader of the
    // log can spot the differing byte: 92 (hex 5c) here against 47 in the line searched for.
    EXPECT_TRUE(
        capture.contains("    [2] 'data\\b.txt' | bytes: [100, 97, 116, 97, 92, 98, 46, 116, "
                         "120, 116] | hex: 646174615c622e747874"));
}

TEST_F(ApplyGrfPatch, TheNotFoundSampleShowsTwentyEntries) {
    // 20 is the last size that is listed in full; 25 leaves 25 - 20 = 5 entries for the closing
    // "and more" line. Numbering starts at 1, so line [20] shows f19.
    for (std::size_t count : {20u, 25u}) {
        TestArchive archive;
        for (std::size_t i = 0; i < count; ++i)
            archive.entries.push_back({.name = fmt::format("f{}", i), .content = "x"});
        test::LogCapture capture;
        ASSERT_TRUE(apply(archive, {}, {"missing"}));
        std::size_t sample_lines = 0;
        for (const std::string& message : capture.messages())
            sample_lines += message.starts_with("    [") ? 1 : 0;
        EXPECT_EQ(sample_lines, 20u);
        EXPECT_TRUE(capture.contains("    [20] 'f19' | bytes: [102, 49, 57] | hex: 663139"));
        EXPECT_EQ(capture.contains("    ... and 5 more files (total 25 files in GRF)"),
                  count == 25);
    }
}

// The patch does not touch data\b.txt, but its stored bytes are still decompressed during the
// rebuild, and a stream that does not decompress stops it. The backup exists by then, so it is
// moved back over the archive and its name disappears.
TEST_F(ApplyGrfPatch, AnEntryThatIsNotZlibFailsAndRestoresTheArchive) {
    TestArchive archive = three_files();
    archive.entries[1].stored = "encrypted bytes, not zlib";
    test::LogCapture capture;
    auto applied = apply(archive, {{"data\\new.txt", "n", 1}}, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), "Failed to decompress file data\\b.txt");
    EXPECT_EQ(test::read_text(archive_path()), m_original);
    EXPECT_FALSE(exists("data.grf.backup"));
    EXPECT_TRUE(exists("data.grf.tmp")); // left as it is
    EXPECT_TRUE(capture.contains("Failed to write GRF: Failed to decompress file data\\b.txt"));
    EXPECT_TRUE(capture.contains("Restoring from backup: " + (m_dir / "data.grf.backup").string()));
    EXPECT_TRUE(capture.contains("Successfully restored from backup"));

    // The patch may supply that entry's content instead.
    ASSERT_TRUE(apply(archive, {{"data\\b.txt", "plain", 1}}, {}));
    EXPECT_EQ(result().entries[1].content, "plain");
}

TEST_F(ApplyGrfPatch, LyingStoredSizesFailWithTheEntryNamed) {
    TestArchive archive = three_files();
    archive.entries[2].offset = 0x7fff0000; // past the end of the file
    auto past_end = apply(archive, {}, {});
    ASSERT_FALSE(past_end);
    // No byte can be read at that offset, so the message reports 0 against the full stored size of
    // "charlie".
    EXPECT_EQ(past_end.error().message(),
              "Failed to read complete file data for data\\c.txt: expected " +
                  std::to_string(test::zlib_compress("charlie").size()) + " bytes, got 0 bytes");
    EXPECT_EQ(test::read_text(archive_path()), m_original);

    archive = three_files();
    // The compressed size still states the whole stream, while the aligned size limits what is
    // read: the message says 2 bytes were got.
    archive.entries[0].aligned_size = 2; // fewer bytes than the stream
    auto short_aligned = apply(archive, {}, {});
    ASSERT_FALSE(short_aligned);
    EXPECT_TRUE(short_aligned.error().message().ends_with("got 2 bytes"));
}

TEST_F(ApplyGrfPatch, StaleTemporaryAndBackupFilesAreOverwritten) {
    // Far longer than the rebuilt archive. If the temporary file were written over without being
    // cut to size, a tail of 'T' bytes would follow the new table.
    test::write_text(m_dir / "data.grf.tmp", std::string(100000, 'T'));
    test::write_text(m_dir / "data.grf.backup", "stale backup");
    ASSERT_TRUE(apply(three_files(), {{"data\\a.txt", "fresh", 1}}, {}));
    EXPECT_EQ(result().entries[0].content, "fresh");
    EXPECT_FALSE(exists("data.grf.tmp"));
    EXPECT_FALSE(exists("data.grf.backup"));
}

// Patches that touch the same names again and again: an update of an entry an earlier patch
// added, a deletion of one it updated, a name deleted and added back, and a name the archive
// holds twice.
std::vector<std::string> patch_chain() {
    return {test::patch_json({{"data\\a.txt", "alpha 2", 1}, {"data\\x.txt", "x 1", 2}},
                             {"data\\b.txt"}),
            test::patch_json({{"data\\x.txt", "x 2", 1}, {"data\\y.txt", "y 1", 1}},
                             {"data\\c.txt", "data\\missing.txt"}),
            test::patch_json({{"data\\b.txt", "bravo again", 3}, {"data\\d.txt", "d twice", 1}},
                             {"data\\y.txt", "data\\a.txt"}),
            test::patch_json({{"data\\a.txt", std::string(5000, 'a'), 1}}, {})};
}

// Merging must be indistinguishable from patching step by step, down to the last byte. Both
// archives start from the same bytes and use the same patch files; only the number of rebuilds
// differs, 4 against 1.
TEST_F(ApplyGrfPatch, PatchesMergedInOneRebuildGiveTheArchiveOfApplyingEachInTurn) {
    TestArchive archive = three_files();
    archive.entries.push_back({.name = "data\\d.txt", .content = "first d"});
    archive.entries.push_back({.name = "data\\d.txt", .content = "second d"});
    std::vector<std::string> patches = patch_chain();
    std::vector<std::filesystem::path> patch_paths;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        patch_paths.push_back(m_dir / fmt::format("patch{}.json", i));
        test::write_text(patch_paths.back(), patches[i]);
    }

    std::filesystem::path one_by_one = m_dir / "one-by-one.grf";
    test::write_text(one_by_one, archive.bytes());
    // The reference result: each patch reads the archive that the one before it wrote.
    for (const auto& patch : patch_paths)
        ASSERT_TRUE(apply_grf_patch(one_by_one, patch));

    test::write_text(archive_path(), archive.bytes());
    test::LogCapture capture;
    std::string seen_written;
    {
        ArchiveMerge merge(archive_path());
        for (const auto& patch : patch_paths)
            ASSERT_TRUE(merge.add(patch));
        EXPECT_EQ(merge.patch_count(), patches.size());
        // The callback receives the written bytes piece by piece. Collecting them shows that it is
        // told of the header, the data and the table once each and in file order.
        auto written = merge.write({}, [&](std::span<const std::uint8_t> bytes) {
            seen_written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
        ASSERT_TRUE(written) << written.error().message();
    }
    std::string merged = test::read_text(archive_path());
    EXPECT_EQ(merged, test::read_text(one_by_one));
    EXPECT_EQ(seen_written, merged); // every byte told, in the order of the file
    auto messages = capture.messages();
    auto count = [&](std::string_view start) {
        return std::ranges::count_if(messages,
                                     [&](const std::string& m) { return m.starts_with(start); });
    };
    // One rebuild and one backup serve the whole chain, although each patch still gets its own
    // closing report.
    EXPECT_EQ(count("Building new GRF with"), 1);
    EXPECT_EQ(count("\u2713 GRF PATCHING COMPLETED SUCCESSFULLY"), 4); // a report per patch
    EXPECT_EQ(count("Created backup: "), 1);
    EXPECT_FALSE(exists("data.grf.backup"));
    // Traced through the chain: a, b, c, d, d becomes a, c, d, d, x, then a, d, d, x, y, then d,
    // d, x, b, and finally d, d, x, b, a. Both entries named data\d.txt stay, since an update does
    // not remove duplicates.
    std::vector<std::string> expected_names = {"data\\d.txt", "data\\d.txt", "data\\x.txt",
                                               "data\\b.txt", "data\\a.txt"};
    EXPECT_EQ(names(), expected_names);
}

TEST_F(ApplyGrfPatch, AMergeKeepsThePatchesBeforeOneThatFailsToRead) {
    std::vector<std::string> patches = patch_chain();
    test::write_text(m_dir / "good.json", patches[0]);
    // JSON cut off inside the files array, so reading it fails before a single change can be taken
    // from it.
    test::write_text(m_dir / "bad.json", "{\"version\": 1, \"files\": [");
    test::write_text(archive_path(), three_files().bytes());
    std::filesystem::path expected = m_dir / "expected.grf";
    test::write_text(expected, three_files().bytes());
    ASSERT_TRUE(apply_grf_patch(expected, m_dir / "good.json"));

    ArchiveMerge merge(archive_path());
    ASSERT_TRUE(merge.add(m_dir / "good.json"));
    EXPECT_FALSE(merge.add(m_dir / "bad.json"));
    // The failed add must leave no trace: the merge still holds 1 patch, and writing it gives the
    // same archive as applying good.json alone.
    EXPECT_EQ(merge.patch_count(), 1u);
    ASSERT_TRUE(merge.write());
    EXPECT_EQ(test::read_text(archive_path()), test::read_text(expected));
}

TEST_F(ApplyGrfPatch, AMergeNeverWrittenLeavesTheArchiveAndNoBackup) {
    test::write_text(archive_path(), three_files().bytes());
    test::write_text(patch_path(), patch_chain()[0]);
    {
        ArchiveMerge merge(archive_path());
        ASSERT_TRUE(merge.add(patch_path()));
        // The backup is made as soon as a patch is added, not when writing starts. A merge that is
        // dropped without write must therefore remove it again, which the end of this scope brings
        // about.
        EXPECT_TRUE(exists("data.grf.backup"));
    }
    EXPECT_FALSE(exists("data.grf.backup"));
    EXPECT_EQ(test::read_text(archive_path()), three_files().bytes());
}

TEST_F(ApplyGrfPatch, SizesBeyondTheFormatAreRefusedBeforeWriting) {
    TestArchive archive = three_files();
    // 0xF0000000 + 0x20000000 is 4563402752, and the 15 stored bytes of "charlie" make 4563402767,
    // more than a 32-bit offset can reach (4294967295). The sum alone decides, so the refusal
    // comes before the missing data is noticed and before a temporary file exists.
    archive.entries[0].compressed_size = 0xF0000000u;
    archive.entries[0].aligned_size = 0xF0000000u;
    archive.entries[1].compressed_size = 0x20000000u;
    auto applied = apply(archive, {}, {});
    ASSERT_FALSE(applied);
    EXPECT_TRUE(
        applied.error().message().starts_with("The patched GRF would hold 4563402767 bytes"))
        << applied.error().message();
    EXPECT_FALSE(exists("data.grf.tmp"));
    EXPECT_EQ(test::read_text(archive_path()), m_original);
}

TEST_F(ApplyGrfPatch, ATableThatDoesNotHoldTheDeclaredEntriesIsNeverRebuilt) {
    // Three records in the table; the header declares another count.
    struct Case {
        std::uint32_t declared;
        const char* what;
    };
    for (Case c :
         {Case{4, "a table shorter than the count"}, Case{2, "records after the counted ones"},
          Case{0, "a count of 0 over a table with records"}}) {
        SCOPED_TRACE(c.what);
        TestArchive archive = three_files();
        // Encodes the false count the way the header does. For a declared 4 this is 4 + 3 + 7 =
        // 14, while the three records in the table would call for 13.
        archive.raw_count = c.declared + archive.skip + 7;
        auto applied = apply(archive, {{"data\\new.txt", "n", 1}}, {});
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().message(),
                  fmt::format("The file table of {} does not hold exactly the {} entries its "
                              "header declares; the archive is left as it is",
                              archive_path().string(), c.declared));
        EXPECT_EQ(test::read_text(archive_path()), m_original);
        // The mismatch is found before the backup stage, so a refused archive leaves neither of
        // the two helper files.
        EXPECT_FALSE(exists("data.grf.backup"));
        EXPECT_FALSE(exists("data.grf.tmp"));
    }
    // An archive whose header counts nothing and holds no records is patched as an empty one.
    ASSERT_TRUE(apply(TestArchive{}, {{"data\\new.txt", "n", 1}}, {}));
    EXPECT_EQ(names(), std::vector<std::string>{"data\\new.txt"});
}

TEST_F(ApplyGrfPatch, NeverWritesWhatItsOwnReaderCannotReadBack) {
    for (const char* path : {"", R"(data\\a\u0000b.txt)"}) { // as JSON text
        SCOPED_TRACE(path);
        test::write_text(archive_path(), three_files().bytes());
        test::write_text(patch_path(), fmt::format(R"({{"version": 1, "files": [{{"path": "{}",
                                                      "data": "QQ==", "flags": 1}}]}})",
                                                   path));
        auto applied = apply_grf_patch(archive_path(), patch_path());
        ASSERT_FALSE(applied);
        EXPECT_TRUE(applied.error().message().starts_with("The patch path "));
        EXPECT_EQ(test::read_text(archive_path()), three_files().bytes());
    }
    // A skip value so large that raw_count would wrap once the patch adds entries.
    TestArchive archive = three_files();
    archive.skip = 0xFFFFFFF0u;
    std::vector<TestPatchFile> added;
    // Six is the smallest number that overflows: 3 + 6 entries + 7 + 4294967280 is exactly 2^32,
    // which would wrap to 0. With five the sum would be 4294967295 and still fit.
    for (int i = 0; i < 6; ++i)
        added.push_back({fmt::format("new{}", i), "x", 1});
    auto applied = apply(archive, added, {});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(),
              "9 entries cannot be counted in a GRF header whose skip value is 4294967280");
    EXPECT_EQ(test::read_text(archive_path()), m_original);
    EXPECT_FALSE(exists("data.grf.backup"));
}

// A patch without a required field and a patch that does not exist both fail while the input is
// being read, so neither run may create a helper file.
TEST_F(ApplyGrfPatch, ErrorsBeforeTheBackupLeaveEverythingUnchanged) {
    test::write_text(archive_path(), three_files().bytes());
    test::write_text(patch_path(), R"({"version": 1, "files": [{"path": "a", "data": "QQ=="}]})");
    EXPECT_EQ(apply_grf_patch(archive_path(), patch_path()).error().message(),
              "missing field `flags`");
    EXPECT_EQ(apply_grf_patch(archive_path(), m_dir / "none.json").error().message(),
              test::missing_file_text());
    EXPECT_FALSE(exists("data.grf.backup"));
    EXPECT_FALSE(exists("data.grf.tmp"));
}

TEST_F(ApplyGrfPatch, DamagedArchivesNeverCrashAndNeverChangeTheFile) {
    std::string valid = three_files().bytes();
    // Deletes one entry, updates another and leaves the third alone, so a damaged archive is taken
    // through all three kinds of handling.
    test::write_text(patch_path(), test::patch_json({{"data\\b.txt", "B", 1}}, {"data\\a.txt"}));
    for (std::size_t cut = 0; cut < valid.size(); ++cut) {
        // Each position is used twice: once as the length to which the archive is cut, from an
        // empty file up to one byte short, and once as the index of a single changed byte in a
        // file of full length. XOR with a value other than 0 always changes that byte.
        for (bool flip : {false, true}) {
            std::string damaged = valid.substr(0, flip ? valid.size() : cut);
            if (flip)
                damaged[cut] = static_cast<char>(damaged[cut] ^ 0xA5);
            test::write_text(archive_path(), damaged);
            auto applied = apply_grf_patch(archive_path(), patch_path());
            std::string after = test::read_text(archive_path());
            if (!applied) {
                EXPECT_EQ(after, damaged) << "cut " << cut << " flip " << flip;
            } else {
                // A flip that left the archive readable: the result is a sound archive.
                EXPECT_NO_THROW(test::parse_archive_bytes(after)) << "cut " << cut;
            }
            // Checked on success and failure alike. The temporary file is not checked, because a
            // rebuild that fails on an entry's data leaves it behind.
            EXPECT_FALSE(exists("data.grf.backup"));
        }
    }
}

#ifdef __linux__
// Restoring fails when the archive's name cannot be replaced: here it is a mount point.
TEST_F(ApplyGrfPatch, AFailedRestoreReportsBothErrors) {
    TestArchive archive = three_files();
    archive.entries[1].stored = "not zlib";
    // The steps of apply are written out here because the mount has to come between writing the
    // archive and patching it.
    m_original = archive.bytes();
    test::write_text(archive_path(), m_original);
    test::write_text(m_dir / "mounted.grf", m_original);
    // Binding a second file over the archive's name lets it be read as usual, while renaming
    // another file onto that name fails as busy. The broken data\b.txt forces the restore that
    // needs this rename.
    if (::mount((m_dir / "mounted.grf").c_str(), archive_path().c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        GTEST_SKIP() << "needs permission to bind-mount";
    test::write_text(patch_path(), test::patch_json({}, {}));
    test::LogCapture capture;
    // The archive stays held (busy) for longer than the wait for it.
    platform::HeldFileWait quick;
    // Keeps the test short: the restore gives up after 50 ms instead of waiting for the default
    // time.
    quick.bound = std::chrono::milliseconds(50);
    platform::set_held_file_wait(quick);
    auto applied = apply_grf_patch(archive_path(), patch_path());
    // Put back before the first ASSERT, which would return from the test and leave the short wait
    // in force for the tests after it.
    platform::set_held_file_wait({});
    ::umount(archive_path().c_str());

    ASSERT_FALSE(applied);
    std::string in_use = archive_path().string() +
                         " is in use by another program (the game or a virus scanner?); close it "
                         "and start again";
    EXPECT_EQ(applied.error().message(),
              "GRF patching failed and backup restoration failed: Failed to decompress file "
              "data\\b.txt / " +
                  in_use);
    EXPECT_TRUE(capture.contains("Failed to restore backup: " + in_use));
    // After a failed restore the backup stays on disk, unlike after a successful one, so the user
    // still has a copy to put back by hand.
    EXPECT_TRUE(exists("data.grf.backup"));
    EXPECT_TRUE(exists("data.grf.tmp"));
    EXPECT_EQ(test::read_text(archive_path()), m_original);
}

// A rebuild that would not fit refuses before writing: here the archive lies on a volume of 1 MiB.
TEST_F(ApplyGrfPatch, ARebuildLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
    std::filesystem::path volume = m_dir / "small";
    std::filesystem::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "needs permission to mount a small volume";
    // 3 << 20 is 3145728 bytes, three times the size of the volume. The patch file itself goes to
    // m_dir, outside the volume.
    std::string random(3 << 20, '\0');
    std::uint32_t state = 12345;
    for (char& c : random) { // incompressible: the rebuilt archive needs about 3 MiB
        // A fixed seed makes the bytes the same in each run, and unsigned arithmetic wraps by
        // definition. The top 8 bits are taken because the low bits of such a generator repeat
        // after short periods.
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    std::string original = three_files().bytes();
    test::write_text(volume / "data.grf", original);
    test::write_text(m_dir / "big.json", test::patch_json({{"data\\big.bin", random, 1}}, {}));
    auto applied = apply_grf_patch(volume / "data.grf", m_dir / "big.json");
    // Everything needed from the volume is read now, since its content vanishes with the unmount.
    // The unmount in turn precedes the first ASSERT, which would otherwise leave the volume
    // mounted on failure.
    std::string after = test::read_text(volume / "data.grf");
    bool left_temporary = std::filesystem::exists(volume / "data.grf.tmp");
    bool left_backup = std::filesystem::exists(volume / "data.grf.backup");
    ::umount(volume.c_str());

    ASSERT_FALSE(applied);
    // "3.0 MB" counts in units of 2^20 bytes; in millions the same size would read 3.1.
    EXPECT_TRUE(applied.error().message().starts_with("Not enough free space in " +
                                                      volume.string() + ": 3.0 MB needed, "))
        << applied.error().message();
    EXPECT_EQ(after, original);
    EXPECT_FALSE(left_temporary);
    EXPECT_FALSE(left_backup);
}

// The disk fills up while the rebuild writes (something else took the space after the check):
// the rebuild stops at the write that failed, removes its temporary file, leaves the archive as it
// was and says which folder's disk is full and how much the rebuild needs there. A later run that
// finds a stale temporary file counts its bytes as free, since it overwrites them first.
TEST_F(ApplyGrfPatch, ADiskThatFillsUpDuringTheRebuildGetsItsSpaceBackAndIsNamed) {
    std::filesystem::path volume = m_dir / "small";
    std::filesystem::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "needs permission to mount a small volume";
    // Asked anew at each use, because the fillers are sized from the space that is free at that
    // moment.
    auto free_bytes = [&] { return std::filesystem::space(volume).available; };
    std::string random(2 << 20, '\0');
    std::uint32_t state = 777;
    for (char& c : random) { // incompressible: the rebuilt archive needs a little over 2 MiB
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    std::string original = three_files().bytes();
    test::write_text(volume / "data.grf", original);
    test::write_text(m_dir / "big.json", test::patch_json({{"data\\big.bin", random, 1}}, {}));
    std::filesystem::path filler = volume / "someone else's.bin";
    bool filled = false;
    auto fill_once = [&](std::span<const std::uint8_t>) { // told of the header first
        // std::exchange returns the old value, so only the first call writes the filler. It leaves
        // 512 KiB free, a quarter of the 2 MiB still to be written, and the later calls do
        // nothing.
        if (!std::exchange(filled, true))
            test::write_text(filler, std::string(free_bytes() - (512 << 10), 'x'));
    };

    // The lambda gives QV_TRY a function that returns a Result, so a failed add ends up in full as
    // well. It also destroys the merge before the volume is inspected.
    Result<> full = [&]() -> Result<> {
        ArchiveMerge merge(volume / "data.grf");
        QV_TRY(merge.add(m_dir / "big.json"));
        return merge.write({}, fill_once);
    }();
    std::string after = test::read_text(volume / "data.grf");
    bool left_temporary = std::filesystem::exists(volume / "data.grf.tmp");
    bool left_backup = std::filesystem::exists(volume / "data.grf.backup");

    std::filesystem::remove(filler);
    // The first filler has to go before this, as 512 KiB would not hold the stale file. The stale
    // file must in turn exist before the second filler is sized, so that exactly 1 MiB stays free
    // beside it: 1 + 1.5 = 2.5 MiB covers the rebuild's 2 MiB and a little more.
    test::write_text(volume / "data.grf.tmp", std::string(3 << 19, 'T')); // 1.5 MiB
    // Free: 1 MiB, less than the rebuild needs, but enough with the stale temporary file's bytes.
    test::write_text(filler, std::string(free_bytes() - (1 << 20), 'x'));
    auto with_stale = apply_grf_patch(volume / "data.grf", m_dir / "big.json");
    std::string rebuilt = test::read_text(volume / "data.grf");
    bool stale_left = std::filesystem::exists(volume / "data.grf.tmp");
    ::umount(volume.c_str());

    ASSERT_FALSE(full) << "the rebuild fitted: the disk was not filled";
    const std::string& text = full.error().message();
    EXPECT_NE(text.find("Failed to write " + (volume / "data.grf.tmp").string()), std::string::npos)
        << text;
    EXPECT_NE(text.find("The disk that holds " + volume.string() +
                        " is full or failing: this needs 2.0 MB free there"),
              std::string::npos)
        << text;
    EXPECT_EQ(after, original);
    EXPECT_FALSE(left_temporary);
    EXPECT_FALSE(left_backup);
    ASSERT_TRUE(with_stale) << with_stale.error().message();
    EXPECT_FALSE(stale_left);
    auto entries = test::parse_archive_bytes(rebuilt).entries;
    ASSERT_EQ(entries.size(), 4u);
    // Comparing the content shows that the second run really wrote the big entry to the end,
    // beyond the 1 MiB that was free.
    EXPECT_EQ(entries[3].content, random);
}

#endif

// The extension is replaced whatever it was, so patch.gpf gives a name with .grf in it, and a name
// without an extension gets one appended. A leading dot does not start an extension in
// std::filesystem, so ".hidden" is kept whole.
TEST(GrfPaths, ReplaceTheExtension) {
    EXPECT_EQ(backup_path("dir/data.grf"), std::filesystem::path("dir/data.grf.backup"));
    EXPECT_EQ(temporary_path("dir/data.grf"), std::filesystem::path("dir/data.grf.tmp"));
    EXPECT_EQ(backup_path("patch.gpf"), std::filesystem::path("patch.grf.backup"));
    EXPECT_EQ(temporary_path("noext"), std::filesystem::path("noext.grf.tmp"));
    EXPECT_EQ(backup_path(".hidden"), std::filesystem::path(".hidden.grf.backup"));
}

} // namespace
} // namespace qv::grf
