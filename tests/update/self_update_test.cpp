/*
 * Runs the self-update steps against real files: where a new version is downloaded to, how it is
 * swapped in, and how the old copy goes away on the next start. The install cases lay out files in
 * a temporary folder, call install_self_update() once and then check what is on disk. The cleanup
 * case has to work beside the running test program instead, because cleanup_old_patcher() takes no
 * path.
 */
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qv::update {
namespace {

// The test program stands in for the patcher: its own file name is what a self-update targets.
std::string own_name() {
    return platform::current_executable_path()->filename().string();
}

std::string upper(std::string text) {
    std::ranges::transform(text, text.begin(), ::toupper);
    return text;
}

// None of these files is created, so the answer rests on the name alone. The result keeps the
// caller's folder and spelling.
TEST(SelfUpdate, RecognisesTheOwnNameInAnyCaseAndFolder) {
    test::TempDir dir;
    EXPECT_EQ(self_update_download_path(dir / upper(own_name())),
              dir / (upper(own_name()) + "_new.exe"));
    EXPECT_EQ(self_update_download_path(dir / "sub" / own_name()),
              dir / "sub" / (own_name() + "_new.exe"));
    EXPECT_FALSE(self_update_download_path(dir / "Quorvane.exe"));
    // One extra character is enough to be refused, so a matching beginning does not count.
    EXPECT_FALSE(self_update_download_path(dir / (own_name() + "x")));
    EXPECT_EQ(sibling_with_suffix(dir / "Patcher.exe", "_old.exe"), dir / "Patcher_old.exe");
}

TEST(SelfUpdate, InstallSwapsTheFilesAndKeepsTheExecutableMode) {
    test::TempDir dir;
    auto target = dir / "Patcher.exe";
    test::write_text(target, "old patcher");
    ::chmod(target.c_str(), 0755);
    test::write_text(dir / "Patcher_new.exe", "new patcher");
    // Occupies the name that the replaced version has to move to, so the install must clear it
    // first.
    test::write_text(dir / "Patcher_old.exe", "leftover");
    UpdateProgress status;
    status.set_status("Applying patch 1 of 1...");

    test::LogCapture capture;
    ASSERT_TRUE(install_self_update(target, dir / "Patcher_new.exe", status));
    EXPECT_EQ(test::read_text(target), "new patcher");
    EXPECT_EQ(test::read_text(dir / "Patcher_old.exe"), "old patcher");
    EXPECT_FALSE(std::filesystem::exists(dir / "Patcher_new.exe"));
    EXPECT_EQ(status.snapshot().status,
              "Patcher update installed! Please restart the patcher to use the new version.");
    struct stat info {};
    ::stat(target.c_str(), &info);
    // The new file was written without a chmod, so 0755 has to come from the replaced target. The
    // mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(capture.contains("Renamed current patcher: " + target.string() + " -> " +
                                 (dir / "Patcher_old.exe").string()));
}

TEST(SelfUpdate, AMissingTargetIsSimplyRenamedIntoPlace) {
    test::TempDir dir;
    test::write_text(dir / "Patcher_new.exe", "new");
    UpdateProgress status;
    ASSERT_TRUE(install_self_update(dir / "Patcher.exe", dir / "Patcher_new.exe", status));
    EXPECT_EQ(test::read_text(dir / "Patcher.exe"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "Patcher_old.exe"));
}

TEST(SelfUpdate, AnOldCopyThatCannotBeRemovedStopsTheUpdate) {
    test::TempDir dir;
    test::write_text(dir / "Patcher.exe", "old");
    test::write_text(dir / "Patcher_new.exe", "new");
    // A folder with something in it resists a plain remove even for root, which permission bits
    // would not.
    std::filesystem::create_directories(dir / "Patcher_old.exe" / "busy");
    UpdateProgress status;
    EXPECT_EQ(
        install_self_update(dir / "Patcher.exe", dir / "Patcher_new.exe", status).error().message(),
        "The patcher has been updated but cannot complete the update process. Please close "
        "any other patcher instances and restart the patcher.");
    // The failure comes before either file is moved, so another attempt finds both in place.
    EXPECT_EQ(test::read_text(dir / "Patcher.exe"), "old");
    EXPECT_TRUE(std::filesystem::exists(dir / "Patcher_new.exe"));
}

TEST(SelfUpdate, TheNextStartRemovesTheOldCopy) {
    auto executable = *platform::current_executable_path();
    auto old_copy = executable.parent_path() / (executable.stem().string() + "_old.exe");
    test::write_text(old_copy, "previous version");
    auto outcome = cleanup_old_patcher();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->path, old_copy);
    EXPECT_FALSE(outcome->error);
    EXPECT_FALSE(std::filesystem::exists(old_copy));
    // With nothing left to remove there is no outcome at all, unlike an outcome that carries an
    // error.
    EXPECT_FALSE(cleanup_old_patcher());
}

} // namespace
} // namespace qv::update
