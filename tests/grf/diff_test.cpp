/*
 * Tests the archive diff as a round trip: two archives are built in memory, written to disk and
 * diffed into a JSON patch, which is then applied to a copy of the old archive. That copy must end
 * up holding what the new archive holds. The fixture's helper runs this chain and returns the
 * diff's counts, while the tests go on to read the patch and the patched copy from the directory
 * they share with it. The last test leaves out the apply step and covers inputs that must be
 * refused with no patch written.
 */
#include "base/text.hpp"
#include "grf/apply.hpp"
#include "grf/diff.hpp"
#include "support/grf_builder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>

namespace qv::grf {
namespace {

// An archive's entries by stored name: content and flags.
using Contents = std::map<std::string, std::pair<std::string, int>>;

// Keyed by name, so entry order and compression level do not affect a comparison, and of two
// entries with one name the later wins. A test that cares about duplicates has to look at the
// parsed entry list instead.
Contents contents_of(const std::string& bytes) {
    Contents contents;
    for (const test::ParsedEntry& entry : test::parse_archive_bytes(bytes).entries)
        contents[entry.name] = {entry.content, entry.flags};
    return contents;
}

class GrfDiff : public ::testing::Test {
protected:
    // Diffs OLD against NEW, applies the patch to a copy of OLD and returns the counts.
    DiffCounts diff_and_apply(const test::TestArchive& old_archive,
                              const test::TestArchive& new_archive) {
        test::write_text(m_dir / "old.grf", old_archive.bytes());
        test::write_text(m_dir / "new.grf", new_archive.bytes());
        test::write_text(m_dir / "players.grf", old_archive.bytes());
        auto counts = write_grf_diff(m_dir / "old.grf", m_dir / "new.grf", m_dir / "patch.json");
        EXPECT_TRUE(counts) << counts.error().message();
        auto applied = apply_grf_patch(m_dir / "players.grf", m_dir / "patch.json");
        EXPECT_TRUE(applied) << applied.error().message();
        // A failed diff has already been reported above; default counts let the caller's own
        // checks still run.
        return counts.value_or(DiffCounts{});
    }

    nlohmann::json patch() const {
        return nlohmann::json::parse(test::read_text(m_dir / "patch.json"));
    }

    test::TempDir m_dir;
};

TEST_F(GrfDiff, ThePatchGivesExactlyTheNewEntries) {
    std::string korean = encode_grf_name("data\\텍스쳐\\유저인터페이스.bmp");
    test::TestArchive old_archive{
        .entries = {{.name = "data\\same.txt", .content = "same"},
                    {.name = "data\\replaced.txt", .content = "old"},
                    {.name = "data\\removed.txt", .content = "gone"},
                    {.name = "data\\flags.txt", .content = "f", .flags = 1},
                    {.name = korean, .content = "옛"}}};
    test::TestArchive new_archive{
        .entries = {{.name = "data\\added.txt", .content = "new"},
                    {.name = "data\\same.txt", .content = "same"},
                    {.name = "data\\replaced.txt", .content = "NEW"},
                    {.name = "data\\flags.txt", .content = "f", .flags = 3},
                    {.name = korean, .content = "새"}}};
    DiffCounts counts = diff_and_apply(old_archive, new_archive);
    // same.txt is the unchanged one. replaced.txt, the Korean name and flags.txt are the three
    // changed ones, the last by its flags alone (1 to 3) with equal content.
    EXPECT_EQ(counts.unchanged, 1u);
    EXPECT_EQ(counts.changed, 3u);
    EXPECT_EQ(counts.added, 1u);
    EXPECT_EQ(counts.deleted, 1u);
    EXPECT_EQ(contents_of(test::read_text(m_dir / "players.grf")),
              contents_of(new_archive.bytes()));
    EXPECT_EQ(patch()["delete"], nlohmann::json::array({"data\\removed.txt"}));
    // The 3 changed entries plus the 1 added; the unchanged entry is not carried in the patch.
    EXPECT_EQ(patch()["files"].size(), 4u);
}

TEST_F(GrfDiff, EqualArchivesGiveAnEmptyPatchAndEqualContentIsRecognised) {
    test::TestArchive archive{.entries = {{.name = "a", .content = "one"}, {.name = "b"}}};
    // The same content stored at another compression level is still the same entry.
    test::TestArchive recompressed{
        .entries = {{.name = "a", .content = "one", .stored = test::zlib_compress("one", 9)},
                    {.name = "b"}}};
    DiffCounts counts = diff_and_apply(archive, recompressed);
    EXPECT_EQ(counts.unchanged, 2u);
    EXPECT_EQ(patch(), nlohmann::json::parse(R"({"version":1,"files":[],"delete":[]})"));
}

// The first x in OLD equals NEW's x, so a diff that compared just that one would find nothing to
// do and leave both in place. The parsed list is counted here because contents_of would fold the
// two into one.
TEST_F(GrfDiff, ANameHeldTwiceInOldIsReplacedByNewsOne) {
    test::TestArchive old_archive{
        .entries = {{.name = "x", .content = "1"}, {.name = "x", .content = "2"}}};
    test::TestArchive new_archive{.entries = {{.name = "x", .content = "1"}}};
    diff_and_apply(old_archive, new_archive);
    auto result = test::parse_archive_bytes(test::read_text(m_dir / "players.grf"));
    ASSERT_EQ(result.entries.size(), 1u);
    EXPECT_EQ(result.entries[0].content, "1");
}

TEST_F(GrfDiff, RefusesWhatAPatchCannotExpressAndWritesNothing) {
    test::TestArchive good{.entries = {{.name = "a", .content = "1"}}};
    struct Case {
        const char* what;
        test::TestArchive old_archive, new_archive;
        std::string error_start;
    };
    std::string undecodable = "data\\\xff\xfe.txt";
    // One side of each pair is the plain archive, so the refusal can come from the other side
    // alone. The error text is given as a prefix, because what follows it is not checked.
    const Case cases[] = {
        {"a name NEW holds twice", good,
         test::TestArchive{
             .entries = {{.name = "b", .content = "1"}, {.name = "b", .content = "2"}}},
         (m_dir / "new.grf").string() + " holds the entry b twice"},
        {"a NEW name that is not EUC-KR", good,
         test::TestArchive{.entries = {{.name = undecodable, .content = "1"}}}, "The entry "},
        {"a deleted OLD name that is not EUC-KR",
         test::TestArchive{.entries = {{.name = undecodable, .content = "1"}}}, good, "The entry "},
        {"a damaged entry in NEW", good,
         test::TestArchive{.entries = {{.name = "a", .content = "2", .stored = "not zlib"}}},
         "Cannot inflate a in "},
        {"a table that lost entries", good,
         test::TestArchive{.entries = {{.name = "a", .content = "1"}}, .raw_count = 9},
         "The file table of "},
    };
    for (const Case& c : cases) {
        test::write_text(m_dir / "old.grf", c.old_archive.bytes());
        test::write_text(m_dir / "new.grf", c.new_archive.bytes());
        auto counts = write_grf_diff(m_dir / "old.grf", m_dir / "new.grf", m_dir / "refused.json");
        // Stops the test at the first pair that is accepted, since there would be no error to read
        // below.
        ASSERT_FALSE(counts) << c.what;
        EXPECT_TRUE(counts.error().message().starts_with(c.error_start))
            << c.what << ": " << counts.error().message();
        // The cases share this output name, so a file left behind by one would also show up in
        // those after it.
        EXPECT_FALSE(std::filesystem::exists(m_dir / "refused.json")) << c.what;
    }
}

} // namespace
} // namespace qv::grf
