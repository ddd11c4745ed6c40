#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"
#include "update/download_limit.hpp"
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

// The player's cap beside the state file: kept across runs, other members of the file kept, a
// broken file read as no choice; the player's choice before the manifest's default.
TEST(PlayerDownloadLimit, IsRememberedBesideTheStateAndComesBeforeTheManifests) {
    TempDir dir;
    EXPECT_EQ(load_player_download_limit(dir.path()), std::nullopt);
    write_text(dir / k_settings_file_name, R"({"channel": "test", "download_limit": 5})");
    EXPECT_EQ(load_player_download_limit(dir.path()), 64 * 1024) << "raised to the lowest cap";
    ASSERT_TRUE(save_player_download_limit(dir.path(), 2 * 1024 * 1024));
    EXPECT_EQ(read_text(dir / k_settings_file_name),
              "{\n  \"channel\": \"test\",\n  \"download_limit\": 2097152\n}\n");
    EXPECT_EQ(load_player_download_limit(dir.path()), 2 * 1024 * 1024);
    ASSERT_TRUE(save_player_download_limit(dir.path(), 0));
    EXPECT_EQ(load_player_download_limit(dir.path()), 0);
    for (const char* broken :
         {"", "[1]", "{\"download_limit\": -1}", "{\"download_limit\": \"2MB\"}",
          "{\"download_limit\": 1.5}", "not json"}) {
        write_text(dir / k_settings_file_name, broken);
        EXPECT_EQ(load_player_download_limit(dir.path()), std::nullopt) << broken;
    }
    EXPECT_TRUE(save_player_download_limit(dir.path(), 1024 * 1024)) << "a broken file is replaced";

    protocol::Manifest manifest;
    EXPECT_EQ(run_download_limit(std::nullopt, manifest), 0u);
    manifest.download_limit = "4MB";
    EXPECT_EQ(run_download_limit(std::nullopt, manifest), 4u * 1024 * 1024);
    EXPECT_EQ(run_download_limit(1024 * 1024, manifest), 1024u * 1024);
    EXPECT_EQ(run_download_limit(0, manifest), 0u) << "the player's off over the default";
}

} // namespace
} // namespace qv::update
