/*
 * Checks patching a GRF archive in place: entries and a new table are appended behind the old
 * bytes, then twelve header bytes are switched to that table. The tests write patches as JSON
 * files, run them through ArchiveMerge or apply_in_place, and compare the result with the rebuild
 * by apply_grf_patch, by bytes or by decoded contents. A run that appends leaves a journal, which
 * the caller ends with finish_in_place, or hands to recover_in_place with the last recorded id
 * after a cut.
 */
#include "grf/apply.hpp"
#include "grf/deflate.hpp"
#include "grf/in_place.hpp"
#include "platform/files.hpp"
#include "support/grf_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <tuple>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <zlib.h>

namespace qv::grf {
namespace {

using test::TestArchive;
using test::TestPatchFile;

struct Patch {
    std::vector<TestPatchFile> files;
    std::vector<std::string> deletions;
};

// Name, content and flags of every entry, as our archive reader reads them.
using Contents = std::vector<std::tuple<std::string, std::string, int>>;

// The checks are EXPECT_ because ASSERT_ returns without a value and does not compile in a
// function that returns Contents. A failed read marks the test as failed and gives an empty list.
Contents read_contents(const std::filesystem::path& path) {
    auto archive = read_grf(path);
    EXPECT_TRUE(archive) << archive.error().message();
    if (!archive)
        return {};
    EXPECT_TRUE(archive->table_complete);
    auto file = platform::File::open_read(path);
    Contents contents;
    for (const GrfEntry& entry : archive->entries) {
        auto stored = read_stored(*file, path, entry);
        EXPECT_TRUE(stored) << stored.error().message();
        if (!stored)
            return {};
        auto content = inflate_all(std::span(*stored).first(entry.compressed_size), 64 << 20);
        EXPECT_TRUE(content) << entry.display_name;
        if (!content)
            return {};
        contents.emplace_back(entry.raw_name, std::string(content->begin(), content->end()),
                              entry.flags);
    }
    return contents;
}

// Bytes that do not compress, so that entries' sizes (not the tables') make the dead share.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        // A linear congruential step modulo 2^32, where unsigned overflow wraps by definition. The
        // byte comes from the top of the state, since the low bits of such a generator repeat
        // after short periods. Equal size and seed give equal bytes, so a test can make the
        // expected content again.
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Twelve entries of 2000, 2300 and so on up to 5300 bytes, 43,800 in all. The growing sizes let a
// patch set how much it makes dead by the files it names.
TestArchive base_archive() {
    TestArchive archive{.skip = 2, .version = 0x200};
    for (int i = 0; i < 12; ++i)
        archive.entries.push_back({.name = "data\\file" + std::to_string(i) + ".txt",
                                   .content = noise(2000 + 300 * i, i + 1),
                                   .flags = 1});
    return archive;
}

// Three patches: replacements, deletions, additions, a file replaced twice.
std::vector<Patch> three_patches() {
    return {{{{"data\\file1.txt", "one, replaced", 1}, {"data\\new.txt", "new file", 3}},
             {"data\\file2.txt"}},
            {{{"data\\file1.txt", "one, replaced again", 1}, {"data\\file5.txt", "five", 1}},
             {"data\\new.txt", "data\\missing.txt"}},
            {{{"data\\later.txt", "added last", 1}}, {"data\\file0.txt"}}};
}

class InPlace : public ::testing::Test {
protected:
    std::filesystem::path archive() const { return m_dir / "data.grf"; }
    std::filesystem::path patch_file(std::size_t i) const {
        return m_dir / ("patch" + std::to_string(i) + ".json");
    }

    void write_patches(const std::vector<Patch>& patches) {
        for (std::size_t i = 0; i < patches.size(); ++i)
            test::write_text(patch_file(i),
                             test::patch_json(patches[i].files, patches[i].deletions));
    }

    // Merges patches [first, last) in one in-place run.
    Result<> apply(std::size_t first, std::size_t last, std::uint32_t completes_id = 0,
                   const Acceptance& ready = {}) {
        // The mode is chosen and the patches are added in order before write does the work; a
        // patch that fails to load returns its error before write is called. After a run that
        // appended, the journal is still there on return, so the caller has to call
        // finish_in_place itself.
        ArchiveMerge merge(archive());
        merge.write_in_place();
        for (std::size_t i = first; i < last; ++i)
            QV_TRY(merge.add(patch_file(i)));
        merge.set_completes_id(completes_id);
        return merge.write({}, {}, {}, ready);
    }

    test::TempDir m_dir;
    test::LogCapture m_log;
};

TEST_F(InPlace, OneByOneAndCoalescedGiveTheSameBytesAndTheRebuildsContents) {
    write_patches(three_patches());
    std::string original = base_archive().bytes();

    test::write_text(archive(), original);
    for (std::size_t i = 0; i < 3; ++i) {
        auto applied = apply(i, i + 1);
        ASSERT_TRUE(applied) << applied.error().message();
        ASSERT_TRUE(finish_in_place(archive()));
    }
    std::string one_by_one = test::read_text(archive());

    test::write_text(archive(), original);
    auto coalesced = apply(0, 3);
    ASSERT_TRUE(coalesced) << coalesced.error().message();
    ASSERT_TRUE(finish_in_place(archive()));
    EXPECT_EQ(test::read_text(archive()), one_by_one);
    Contents in_place = read_contents(archive());

    // The old archive's bytes stay as they were, but for the header's switched fields.
    ASSERT_GT(one_by_one.size(), original.size());
    // The switched fields are bytes 30 to 41; what lies before and after them must be untouched up
    // to the old end, or putting the old header back would not restore the archive. The patches
    // make 2300 + 2600 + 3500 + 2000 = 10,400 bytes of the base entries dead, under a third of
    // 43,800, so no rebuild moves them.
    EXPECT_EQ(one_by_one.substr(0, 30), original.substr(0, 30));
    EXPECT_EQ(one_by_one.substr(42, original.size() - 42), original.substr(42));

    test::write_text(archive(), original);
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(apply_grf_patch(archive(), patch_file(i)));
    EXPECT_EQ(in_place, read_contents(archive()));
    EXPECT_FALSE(std::filesystem::exists(backup_path(archive())));
}

// The stored table of the archive `bytes`, where its header places it.
std::string stored_table(const std::string& bytes) {
    // The offset at byte 30 counts from k_data_start, not from the start of the file. There stand
    // the table's stored size and its unpacked size, 4 bytes each, then the stream, hence the + 8.
    // memcpy takes the numbers in the host's byte order, so this counts on a little-endian
    // machine.
    std::uint32_t offset = 0, size = 0;
    std::memcpy(&offset, bytes.data() + 30, 4);
    std::memcpy(&size, bytes.data() + k_data_start + offset, 4);
    return bytes.substr(k_data_start + offset + 8, size);
}

// The table a patch appends holds every entry's record, so it is compressed at the fast level:
// its bytes are zlib's at that level, where the rebuild's stay at the usual one.
TEST_F(InPlace, AnAppendedTableIsCompressedAtTheFastLevelAndARebuiltOneAtTheUsualLevel) {
    write_patches(three_patches());
    struct Case {
        const char* name;
        bool in_place;
        int level;
    };
    for (const Case& c : {Case{"in place", true, k_fast_compression_level},
                          Case{"rebuilt", false, k_compression_level}}) {
        SCOPED_TRACE(c.name);
        test::write_text(archive(), base_archive().bytes());
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(c.in_place ? apply(i, i + 1) : apply_grf_patch(archive(), patch_file(i)));
            ASSERT_TRUE(finish_in_place(archive()));
            std::string table = stored_table(test::read_text(archive()));
            // zlib gives the same bytes for the same input and settings, so unpacking the table
            // and packing it again at the expected level ties the stored stream to that level.
            EXPECT_EQ(table, test::zlib_compress(test::zlib_inflate(table), c.level)) << i;
        }
    }
}

TEST_F(InPlace, EveryStateOnTheWayReadsAsTheOldOrTheNewArchive) {
    write_patches(three_patches());
    std::string original = base_archive().bytes();
    test::write_text(archive(), original);
    Contents old_contents = read_contents(archive());
    ASSERT_TRUE(apply(0, 3));
    std::string patched = test::read_text(archive());
    Contents new_contents = read_contents(archive());
    ASSERT_NE(old_contents, new_contents);

    // Before the switch: the old header over every prefix of the appended bytes.
    std::filesystem::path state = m_dir / "state.grf";
    // Starts with nothing appended and grows the tail by 97 bytes at a time, so cuts also fall
    // inside entries and the table. The old header points at the old table, which lies below
    // original.size(), so no field refers to the tail.
    for (std::size_t end = original.size(); end <= patched.size(); end += 97) {
        test::write_text(state, original.substr(0, 42) + patched.substr(42, end - 42));
        EXPECT_EQ(read_contents(state), old_contents) << "appended up to " << end;
    }
    test::write_text(state, patched);
    EXPECT_EQ(read_contents(state), new_contents);
}

// Patches whose dead bytes stay below the rule, and ones whose second patch is rebuilt after the
// first was appended.
std::vector<Patch> compacting_patches() {
    // The first patch makes the 5300 bytes of data\file11.txt dead, about 12% of 43,800. The
    // second adds 5000 + 4700 + 4400 + 4100 + 3800 = 22,000, which is 27,300 together and well
    // over a third, so it is rebuilt. The third starts from that compact archive and adds one
    // small file, so it is appended again.
    return {{{{"data\\file11.txt", "small", 1}}, {}},
            {{},
             {"data\\file10.txt", "data\\file9.txt", "data\\file8.txt", "data\\file7.txt",
              "data\\file6.txt"}},
            {{{"data\\x.txt", "x", 1}}, {}}};
}

TEST_F(InPlace, ARefusedReadyLeavesTheArchiveAsItWas) {
    for (const auto& patches : {three_patches(), compacting_patches()}) {
        write_patches(patches);
        std::string original = base_archive().bytes();
        test::write_text(archive(), original);
        // The run fails with ready's failure. Both patch sets are needed: the first is appended
        // throughout, the second goes through a rebuild in the middle, and neither route may have
        // changed the archive for good when ready refuses.
        auto applied = apply(0, 3, 0, [] { return Result<>(fail("not now")); });
        ASSERT_FALSE(applied);
        EXPECT_EQ(test::read_text(archive()), original);
        EXPECT_FALSE(std::filesystem::exists(journal_path(archive())));
    }
}

// A run cut short with the journal written: the header as the cut left it, and the id that was
// recorded, decide what the next run keeps.
TEST_F(InPlace, AJournalFinishesOrUndoesTheSwitch) {
    write_patches(three_patches());
    std::string original = base_archive().bytes();
    struct Case {
        const char* name;
        std::size_t new_header_bytes; // of the 12 switched bytes, how many were written
        bool cut_to_old_size;
        std::uint32_t applied_id;
        bool keeps_new;
    };
    // The new archive is kept when two things hold: the twelve new header bytes are in place and
    // the applied id is the 7 given to the run. Otherwise the old bytes come back, even for a torn
    // header with the right id. In the last case the archive already equals the original and just
    // the journal is left, so a cut undo can be run again.
    const Case cases[] = {
        {"switched and recorded", 12, false, 7, true},
        {"switched, id not yet recorded", 12, false, 6, false},
        {"torn header, half old half new", 6, false, 7, false},
        {"not switched yet", 0, false, 7, false},
        {"undo cut short after the truncation", 0, true, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(archive(), original);
        ASSERT_TRUE(apply(0, 3, 7));
        std::string patched = test::read_text(archive());
        ASSERT_TRUE(std::filesystem::exists(journal_path(archive())));
        std::string state = patched;
        // Puts old bytes back at the end of the switched range. With 6, bytes 30 to 35 stay new
        // and 36 to 41 are old, which splits the field at 34 in the middle; with 12 the loop does
        // nothing.
        for (std::size_t i = 30 + c.new_header_bytes; i < 42; ++i)
            state[i] = original[i];
        if (c.cut_to_old_size)
            state.resize(original.size());
        test::write_text(archive(), state);

        auto recovered = recover_in_place(archive(), c.applied_id);
        ASSERT_TRUE(recovered) << recovered.error().message();
        EXPECT_TRUE(*recovered);
        EXPECT_EQ(test::read_text(archive()), c.keeps_new ? patched : original);
        EXPECT_FALSE(std::filesystem::exists(journal_path(archive())));
    }
    // The last recovery removed the journal, so this is a success that holds false, as against
    // true when a journal was acted on.
    auto nothing = recover_in_place(archive(), 0);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

TEST_F(InPlace, AJournalThatDoesNotFitIsRefusedAndNothingIsWrittenFromIt) {
    write_patches(three_patches());
    std::string original = base_archive().bytes();
    test::write_text(archive(), original);
    ASSERT_TRUE(apply(0, 3, 7));
    std::string patched = test::read_text(archive());
    std::string journal = test::read_text(journal_path(archive()));
    // With a good journal, recovery would undo this half-switched header. Acting on a bad one
    // would therefore change the archive, which the byte comparison below can catch.
    std::string torn = patched;
    for (std::size_t i = 36; i < 42; ++i)
        torn[i] = original[i];

    auto with_byte = [&](std::size_t at, char value) {
        std::string changed = journal;
        changed[at] = value;
        return changed;
    };
    struct Case {
        const char* name;
        std::string journal;
        std::string archive;
        const char* reason;
    };
    // The same journal for game.grf, its checksum made again.
    std::string other_name = journal.substr(0, journal.size() - 4 - 8) + "game.grf";
    // The journal ends with the archive's name and a 4-byte CRC-32, so 4 + 8 bytes were cut and a
    // name of the same length set in. With a checksum that fits, the name is what remains to be
    // refused.
    other_name += test::le32(
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(other_name.data()),
                                           static_cast<uInt>(other_name.size()))));
    // The reason text shows which check answered. "Xaster" replaces six bytes by six, so the size
    // still fits and the header comparison decides, while the added "xx" gives a size that is
    // neither the old nor the new one.
    const Case cases[] = {
        {"not a journal", "{\"old_size\": 12}", torn, "not a journal of this patcher"},
        {"cut short", journal.substr(0, journal.size() - 3), torn, "length does not match"},
        {"a flipped byte", with_byte(14, char(journal[14] ^ 1)), torn, "checksum"},
        {"another file's", other_name, torn, "names the archive"},
        {"an archive neither size", journal, torn + "xx", "neither the"},
        {"another archive's header", journal, "Xaster" + torn.substr(6), "headers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(journal_path(archive()), c.journal);
        test::write_text(archive(), c.archive);
        auto recovered = recover_in_place(archive(), 7);
        ASSERT_FALSE(recovered);
        EXPECT_NE(recovered.error().message().find("was refused"), std::string::npos)
            << recovered.error().message();
        EXPECT_NE(recovered.error().message().find(c.reason), std::string::npos)
            << recovered.error().message();
        EXPECT_EQ(test::read_text(archive()), c.archive) << "nothing written from it";
        EXPECT_FALSE(std::filesystem::exists(journal_path(archive())));
    }
}

TEST_F(InPlace, APatchThatWouldLeaveAThirdDeadIsAppliedByTheRebuild) {
    // Replacing most of the archive's content: a rebuild, whose bytes the tool's rebuild gives.
    std::vector<Patch> patches = compacting_patches();
    write_patches(patches);
    std::string original = base_archive().bytes();
    test::write_text(archive(), original);
    std::vector<InPlacePatch> in_place;
    std::vector<GrfPatchFile> parsed;
    std::vector<std::vector<std::string>> names;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        parsed.push_back(*read_grf_patch_file(patch_file(i)));
        names.push_back(*patch_entry_names(parsed.back()));
    }
    // A second loop, since in_place keeps pointers into parsed and names: a later push_back could
    // move their elements and leave the pointers dangling.
    for (std::size_t i = 0; i < patches.size(); ++i)
        in_place.push_back({&parsed[i], &names[i]});
    auto before = read_grf(archive());
    auto outcome = apply_in_place(archive(), *before, in_place, {.completes_id = 3, .ready = {}});
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->compacted, (std::vector<bool>{false, true, false}));
    ASSERT_TRUE(finish_in_place(archive()));
    std::string coalesced = test::read_text(archive());

    // One by one, the same bytes; the compacted patch's bytes are the rebuild's.
    test::write_text(archive(), original);
    ASSERT_TRUE(apply(0, 1));
    ASSERT_TRUE(finish_in_place(archive()));
    std::filesystem::path rebuilt = m_dir / "rebuilt.grf";
    std::filesystem::copy_file(archive(), rebuilt);
    ASSERT_TRUE(apply(1, 2));
    ASSERT_TRUE(apply_grf_patch(rebuilt, patch_file(1)));
    EXPECT_EQ(test::read_text(archive()), test::read_text(rebuilt));
    ASSERT_TRUE(apply(2, 3));
    ASSERT_TRUE(finish_in_place(archive()));
    EXPECT_EQ(test::read_text(archive()), coalesced);
}

#ifdef __linux__
// On a volume with room for the patch but not for a second archive: the rebuild is refused, the
// patch in place fits.
TEST_F(InPlace, NeedsTheFreeSpaceOfWhatItAppendsNotOfTheArchive) {
    std::filesystem::path volume = m_dir / "small";
    std::filesystem::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "needs permission to mount a small volume";
    // The 5 MiB entry does not compress, so the archive and a second copy would need about 10 MiB
    // of the 8, while the patch appends roughly 256 KiB and a table. The patch file lies outside
    // the small volume and takes none of its room.
    TestArchive big{.entries = {{.name = "data\\big.bin", .content = noise(5 << 20, 7)},
                                {.name = "data\\small.txt", .content = "small"}}};
    test::write_text(volume / "data.grf", big.bytes());
    test::write_text(patch_file(0),
                     test::patch_json({{"data\\small.txt", noise(256 << 10, 8), 1}}, {}));
    auto rebuilt = apply_grf_patch(volume / "data.grf", patch_file(0));
    ArchiveMerge merge(volume / "data.grf");
    merge.write_in_place();
    auto added = merge.add(patch_file(0));
    auto in_place = added ? merge.write() : added;
    // Contents are read while the volume is mounted, and the checks wait until after umount: a
    // failing ASSERT_ returns at once and would leave the volume mounted under the temporary
    // directory.
    Contents contents = in_place ? read_contents(volume / "data.grf") : Contents{};
    ::umount(volume.c_str());

    ASSERT_FALSE(rebuilt);
    EXPECT_NE(rebuilt.error().message().find("Not enough free space"), std::string::npos)
        << rebuilt.error().message();
    ASSERT_TRUE(in_place) << in_place.error().message();
    ASSERT_EQ(contents.size(), 2u);
    EXPECT_EQ(std::get<1>(contents[1]), noise(256 << 10, 8));
}

// Positions past the format's 32 bits go to the rebuild, never wrap: an archive (sparse on disk)
// whose entries' aligned space, all of it live, reaches nearly 4 GiB.
TEST_F(InPlace, AnOffsetPastThirtyTwoBitsIsAppliedByTheRebuild) {
    constexpr std::uint64_t k_count = 64;
    constexpr std::uint64_t k_space = std::uint64_t{1} << 26;
    std::string records;
    std::vector<std::pair<std::uint64_t, std::string>> streams;
    std::uint64_t offset = 0;
    Contents expected;
    for (std::uint64_t i = 0; i < k_count; ++i) {
        std::string name = "data\\big" + std::to_string(i) + ".bin";
        std::string content = "entry " + std::to_string(i);
        std::string stream = test::zlib_compress(content);
        // 64 spaces of 2^26 bytes would end at exactly 2^32; the last is 1024 shorter, so the
        // table's offset is 4,294,966,272 and still fits in 32 bits. With the 4000 bytes added
        // later, a table appended behind them would lie past the limit.
        std::uint64_t aligned = i + 1 < k_count ? k_space : k_space - 1024;
        records += name + '\0' + test::le32(static_cast<std::uint32_t>(stream.size())) +
                   test::le32(static_cast<std::uint32_t>(aligned)) +
                   test::le32(static_cast<std::uint32_t>(content.size())) + '\1' +
                   test::le32(static_cast<std::uint32_t>(offset));
        streams.emplace_back(offset, stream);
        expected.emplace_back(name, content, 1);
        offset += aligned;
    }
    ASSERT_LE(offset, 0xFFFFFFFFu);
    std::string table = test::zlib_compress(records);
    {
        std::ofstream out(archive(), std::ios::binary);
        // 15 + 15 + 4 * 4 = 46 bytes of header, which is why the offsets are written from 46 on.
        // The count field holds the entries plus 7, here 71.
        out << "Master of Magic" << std::string(15, '\0')
            << test::le32(static_cast<std::uint32_t>(offset)) << test::le32(0)
            << test::le32(k_count + 7) << test::le32(0x200);
        for (const auto& [at, stream] : streams) {
            // Writing after a seek past the end leaves a gap that reads as zeros. The enclosing
            // block closes the stream, so the bytes are flushed before the patch is applied.
            out.seekp(std::streamoff(46 + at));
            out << stream;
        }
        out.seekp(std::streamoff(46 + offset));
        out << test::le32(static_cast<std::uint32_t>(table.size()))
            << test::le32(static_cast<std::uint32_t>(records.size())) << table;
        ASSERT_TRUE(out.good());
    }
    std::string added = noise(4000, 99);
    write_patches({{{{"data\\new.bin", added, 1}}, {}}});
    auto applied = apply(0, 1);
    ASSERT_TRUE(applied) << applied.error().message();
    // Tells the rebuild from an append: the old archive alone spans nearly 4 GiB, while 64 short
    // streams and 4000 bytes, packed together, stay below 64 KiB.
    EXPECT_LT(std::filesystem::file_size(archive()), 64u * 1024);
    expected.emplace_back("data\\new.bin", added, 1);
    EXPECT_EQ(read_contents(archive()), expected);
}

#endif

} // namespace
} // namespace qv::grf
