#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"
#include "update/patcher.hpp"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

Patcher patcher_in(const std::filesystem::path& dir) {
    return make_patcher(config::PatcherConfig{.game_exe = "Quorvane.exe", .game_dir = dir});
}

TEST(Patcher, StartsWithNothingPendingAndTheLoadedState) {
    TempDir dir;
    write_text(dir / "patcher_state.json", "[9]");
    Patcher patcher = patcher_in(dir.path());
    EXPECT_EQ(patcher.config.game_dir, dir.path());
    EXPECT_TRUE(patcher.pending_patches.empty());
    EXPECT_FALSE(patcher.manifest);
    EXPECT_EQ(patcher.state.last_applied_patch_id, 9u);
}

TEST(Patcher, SavedIdFollowsTheCallerEvenDownwards) {
    TempDir dir;
    write_text(dir / "patcher_state.json", R"({"last_applied_patch_id": 40})");
    Patcher patcher = patcher_in(dir.path());
    EXPECT_EQ(patcher.state.last_applied_patch_id, 40u);
    ASSERT_TRUE(save_applied_id(patcher, 12));
    EXPECT_EQ(read_text(dir / "patcher_state.json"), protocol::state_file_text({12}));
    EXPECT_EQ(patcher.state.last_applied_patch_id, 12u);
}

TEST(Patcher, AFailedSaveKeepsTheNewIdInMemory) {
    TempDir dir;
    Patcher patcher = patcher_in(dir / "no-such-folder");
    auto saved = save_applied_id(patcher, 5);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), test::missing_file_text());
    EXPECT_EQ(patcher.state.last_applied_patch_id, 5u);
}

} // namespace
} // namespace qv::update
