#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "keys/exe_patcher.hpp"
#include "platform/files.hpp"
#include "support/grf_builder.hpp"
#include "support/key_block.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

namespace qv::keys {
namespace {

using test::image_with;
using test::k_anchor_bytes;
using test::k_mask_bytes;
using test::key_block;

// The folder starts without an executable. Tests write the image they need, and the test for a
// missing file relies on there being none.
class PatchExeKeys : public ::testing::Test {
protected:
    std::filesystem::path exe() const { return m_dir / "Quorvane.exe"; }
    std::string read() const { return test::read_text(exe()); }
    test::TempDir m_dir;
};

TEST_F(PatchExeKeys, WritesTheKeysLittleEndianAndKeepsTheCanonicalHash) {
    // The block starts 22 bytes after the anchor here but 8 bytes after it in the smaller images,
    // so its place has to be searched for and cannot be a fixed distance.
    std::string original = image_with(
        2000, {{1000, k_anchor_bytes}, {1003, k_mask_bytes}, {1022, key_block(9, 9, 9)}});
    test::write_text(exe(), original);
    auto before = hashing::canonical_exe_hash(exe());
    ASSERT_TRUE(before);

    test::LogCapture capture;
    ASSERT_TRUE(patch_exe_keys(exe(), {1, 2, 3}));
    std::string patched = read();
    EXPECT_EQ(patched.substr(1022, 21), key_block(1, 2, 3));
    EXPECT_EQ(patched.size(), original.size());
    // 0x3FE is 1022, the offset at which the image above was given its key block.
    EXPECT_TRUE(capture.contains("Found key assignment block at offset 0x3FE"));
    EXPECT_TRUE(capture.contains("Encryption keys patched successfully"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "Quorvane.exe.tmp"));

    // A second patch must find the block by its surroundings, whatever keys the first one left
    // there. A single zero among the keys does no harm; the next test shows what three zeros do.
    ASSERT_TRUE(patch_exe_keys(exe(), {0xFFFFFFFF, 7, 0}));
    EXPECT_EQ(read().substr(1022, 21), key_block(0xFFFFFFFF, 7, 0));
    EXPECT_EQ(hashing::canonical_exe_hash(exe()), *before);
    // The canonical hash is the hash with the keys zeroed.
    std::string zeroed = image_with(
        2000, {{1000, k_anchor_bytes}, {1003, k_mask_bytes}, {1022, key_block(0, 0, 0)}});
    EXPECT_EQ(*before, hashing::blake3_hex(std::span(
                           reinterpret_cast<const std::uint8_t*>(zeroed.data()), zeroed.size())));
}

// A block whose three keys are all zero is no longer recognised, so the search passes over it to
// the next one. Patching and canonical hashing are affected alike.
TEST_F(PatchExeKeys, ZeroKeysMoveLaterSearchesToTheBlockBehind) {
    // The two blocks touch: the first fills bytes 8 to 28 and the second begins at 29.
    test::write_text(exe(), image_with(300, {{0, k_anchor_bytes},
                                             {3, k_mask_bytes},
                                             {8, key_block(4, 4, 4)},
                                             {29, key_block(5, 5, 5)}}));
    auto hash = hashing::canonical_exe_hash(exe());
    ASSERT_TRUE(patch_exe_keys(exe(), {0, 0, 0}));
    ASSERT_TRUE(patch_exe_keys(exe(), {1, 2, 3}));
    std::string image = read();
    EXPECT_EQ(image.substr(8, 21), key_block(0, 0, 0));
    EXPECT_EQ(image.substr(29, 21), key_block(1, 2, 3));
    // The canonical hash now zeroes the second block and keeps the first as it is.
    EXPECT_EQ(hashing::canonical_exe_hash(exe()),
              hashing::blake3_hex(std::span(
                  reinterpret_cast<const std::uint8_t*>(image_with(300, {{0, k_anchor_bytes},
                                                                         {3, k_mask_bytes},
                                                                         {8, key_block(0, 0, 0)},
                                                                         {29, key_block(0, 0, 0)}})
                                                            .data()),
                  300)));
    // The first hash zeroed block one and kept the 5, 5, 5 of block two. Now both count as zero,
    // so the two hashes must differ.
    EXPECT_NE(hashing::canonical_exe_hash(exe()), hash);
}

// The search comes before any writing, so not even a temporary file appears. The canonical hash
// does not fail on such an image: it is the plain hash of all its bytes.
TEST_F(PatchExeKeys, WithoutTheSignatureNothingIsWritten) {
    test::write_text(exe(), std::string(500, 'x'));
    auto patched = patch_exe_keys(exe(), {1, 2, 3});
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message(),
              "Could not find encryption key pattern in executable. The executable may be "
              "unsupported or already patched with an incompatible tool.");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "Quorvane.exe.tmp"));
    std::string plain(500, 'x');
    EXPECT_EQ(
        hashing::canonical_exe_hash(exe()),
        hashing::blake3_hex(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), 500)));
}

TEST_F(PatchExeKeys, ReportsUnreadableAndIrreplaceableExecutables) {
    auto missing = patch_exe_keys(exe(), {1, 2, 3});
    EXPECT_EQ(missing.error().message(), "Failed to read executable: " + exe().string());
    EXPECT_EQ(hashing::canonical_exe_hash(exe()).error().message(),
              "Failed to read executable: " + exe().string());

    // A directory in the way of the temporary file.
    test::write_text(
        exe(), image_with(100, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, key_block(1, 1, 1)}}));
    std::filesystem::create_directories(m_dir / "Quorvane.exe.tmp" / "x");
    EXPECT_EQ(patch_exe_keys(exe(), {1, 2, 3}).error().message(),
              "Failed to write temp file: " + (m_dir / "Quorvane.exe.tmp").string());
}

// A second client: the keys in place are the keys the service gives, and the executable is not
// written again (Windows refuses to write a running program's file).
TEST_F(PatchExeKeys, TheSameKeysLeaveTheExecutableUntouched) {
    test::write_text(
        exe(), image_with(100, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, key_block(4, 5, 6)}}));
    auto before = std::filesystem::last_write_time(exe());
    std::filesystem::last_write_time(exe(), before - std::chrono::hours(1));
    before = std::filesystem::last_write_time(exe());
    std::filesystem::create_directories(m_dir / "Quorvane.exe.tmp" / "x"); // any write fails
    ASSERT_TRUE(patch_exe_keys(exe(), {4, 5, 6}));
    EXPECT_EQ(std::filesystem::last_write_time(exe()), before);
    EXPECT_EQ(read().substr(8, 21), key_block(4, 5, 6));
    EXPECT_FALSE(patch_exe_keys(exe(), {4, 5, 7}));
}

#ifdef __linux__
TEST_F(PatchExeKeys, AFailedRenameLeavesTheExecutableAndNoTemporaryFile) {
    platform::HeldFileWait quick;
    quick.bound = std::chrono::milliseconds(50);
    platform::set_held_file_wait(quick);
    // The executable name is a mount point: it cannot be replaced by rename.
    std::string image =
        image_with(100, {{0, k_anchor_bytes}, {3, k_mask_bytes}, {8, key_block(1, 1, 1)}});
    test::write_text(exe(), image);
    test::write_text(m_dir / "source", image);
    if (::mount((m_dir / "source").c_str(), exe().c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "needs permission to bind-mount";
    auto patched = patch_exe_keys(exe(), {4, 5, 6});
    ::umount(exe().c_str());
    platform::set_held_file_wait({});
    ASSERT_FALSE(patched);
    EXPECT_EQ(patched.error().message(), "Failed to replace executable: " + exe().string());
    EXPECT_FALSE(std::filesystem::exists(m_dir / "Quorvane.exe.tmp"));
    EXPECT_EQ(read(), image);
}

#endif

} // namespace
} // namespace qv::keys
