/*
 * Runs verify_file and verify_final_hashes on small files written into a new temporary folder for
 * each test. Results are compared together with the log lines or error text, mostly word for word,
 * so rewording a message breaks these tests. The hashes are computed from the files on disk,
 * except in the last test, which hands the FileHasher its own hash function to force a read
 * failure.
 */
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "keys/exe_patcher.hpp"
#include "support/key_block.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/verifier.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace qv::update {
namespace {

// Belongs to a file holding exactly the three bytes "abc"; the text the tests write and this value
// have to change together.
constexpr const char* k_abc = "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85";

TEST(VerifyFile, ComparesSizeThenHash) {
    test::TempDir dir;
    test::write_text(dir / "f", "abc");
    std::string upper = k_abc;
    // Hash letters may come in either case, so the upper-case form must match as well.
    std::ranges::transform(upper, upper.begin(), ::toupper);
    EXPECT_EQ(verify_file(dir / "f", k_abc, 3), true);
    EXPECT_EQ(verify_file(dir / "f", upper, 3), true);
    {
        test::LogCapture capture;
        // The expected hash is not trimmed: the added space makes it differ, and the same space
        // shows in the message as the blank before the comma.
        EXPECT_EQ(verify_file(dir / "f", std::string(k_abc) + " ", 3), false);
        EXPECT_EQ(capture.messages(), std::vector<std::string>{fmt::format(
                                          "Hash mismatch for {}: expected={} , actual={}",
                                          (dir / "f").string(), k_abc, k_abc)});
    }
    {
        test::LogCapture capture;
        // Both the size and the hash are wrong here, yet just the size is logged, which shows that
        // the size is checked first and ends the check.
        EXPECT_EQ(verify_file(dir / "f", "wrong", 4), false);
        EXPECT_EQ(capture.messages(),
                  std::vector<std::string>{fmt::format(
                      "File size mismatch: {} (expected: 4, actual: 3)", (dir / "f").string())});
    }
    {
        test::LogCapture capture;
        // A missing file is a plain false with nothing logged, unlike the two mismatches above.
        EXPECT_EQ(verify_file(dir / "missing", k_abc, 3), false);
        EXPECT_TRUE(capture.messages().empty());
    }
}

TEST(VerifyFinalHashes, ChecksEveryListedFile) {
    test::TempDir dir;
    hashing::FileHasher hasher(dir.path());
    test::write_text(dir / "data/a.txt", "abc");
    protocol::Manifest manifest;
    // One file matches by the second of its two hashes, and the other does not exist; neither may
    // fail the check.
    manifest.file_hashes = {{"data/a.txt", {"00", k_abc}}, {"missing.txt", {"00"}}};
    test::LogCapture capture;
    ASSERT_TRUE(verify_final_hashes(dir.path(), &manifest, hasher));
    EXPECT_TRUE(
        capture.contains("File data/a.txt verified successfully (matched one of 2 valid hashes)"));
    EXPECT_TRUE(capture.contains("File not found, skipping verification: missing.txt"));
    EXPECT_TRUE(capture.contains("All file hashes verified successfully"));

    // No manifest means nothing to check, which counts as success.
    EXPECT_TRUE(verify_final_hashes(dir.path(), nullptr, hasher));
    // An empty list accepts no hash at all; it does not mean that any content will do.
    manifest.file_hashes = {{"data/a.txt", {}}};
    EXPECT_EQ(
        verify_final_hashes(dir.path(), &manifest, hasher).error().message(),
        fmt::format("File hash mismatch for data/a.txt!\nExpected one of: []\nGot: {}", k_abc));
    manifest.file_hashes = {{"data/a.txt", {"aa", "bb"}}};
    EXPECT_EQ(verify_final_hashes(dir.path(), &manifest, hasher).error().message(),
              fmt::format("File hash mismatch for data/a.txt!\nExpected one of: [\"aa\", "
                          "\"bb\"]\nGot: {}",
                          k_abc));
}

TEST(VerifyFinalHashes, ExecutablesPassByTheirCanonicalHashAfterAKeyPatch) {
    test::TempDir dir;
    hashing::FileHasher hasher(dir.path());
    test::write_text(dir / "Quorvane.EXE", test::image_with(300, {{0, test::k_anchor_bytes},
                                                                  {3, test::k_mask_bytes},
                                                                  {8, test::key_block(1, 2, 3)}}));
    // Taken before the patch on purpose: the keys change from 1, 2, 3 to 7, 8, 9 afterwards, and
    // the check must still accept the file by this value.
    auto canonical = hashing::canonical_exe_hash(dir / "Quorvane.EXE");
    ASSERT_TRUE(keys::patch_exe_keys(dir / "Quorvane.EXE", {7, 8, 9}));
    protocol::Manifest manifest;
    manifest.file_hashes = {{"Quorvane.EXE", {*canonical}}};
    EXPECT_TRUE(verify_final_hashes(dir.path(), &manifest, hasher));
    // The plain file hash would not have matched.
    EXPECT_NE(hashing::compute_file_hash(dir / "Quorvane.EXE"), *canonical);
}

// A file that is there but cannot be read (a bad sector) ends the check as damaged, named.
TEST(VerifyFinalHashes, AFileThatCannotBeReadIsReportedAsDamaged) {
    test::TempDir dir;
    test::write_text(dir / "data.grf", "abc");
    // The file does exist, so the check gets past the "not found, skipping" case and reaches this
    // function, which fails for whatever path it is given.
    hashing::FileHasher hasher(
        dir.path(), std::nullopt, [](const std::filesystem::path&, hashing::HashKind) {
            return Result<std::string>(fail("Input/output error (reading from byte 0)"));
        });
    protocol::Manifest manifest;
    manifest.file_hashes = {{"data.grf", {k_abc}}};
    auto failed = verify_final_hashes(dir.path(), &manifest, hasher);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "data.grf is damaged (cannot be read: Input/output error (reading from byte 0))");
}

} // namespace
} // namespace qv::update
