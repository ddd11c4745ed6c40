/*
 * Checks what an installation remembers between runs: the last applied patch id, the player's
 * download cap and the installation id. Tests work in temporary folders, put a file there, call
 * the load or save function and compare the value or the text that results. The cap and the
 * installation id share one JSON settings file, so saving one has to keep the other.
 */
#include "protocol/report.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"
#include "update/download_limit.hpp"
#include "update/patcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    // A bare array is accepted as a state file too: its 9 becomes the last applied id, as the
    // named member does in the next test.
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
    // Going from 40 to 12 shows that the save takes the given id as it is and does not keep the
    // larger one.
    ASSERT_TRUE(save_applied_id(patcher, 12));
    EXPECT_EQ(read_text(dir / "patcher_state.json"), protocol::state_file_text({12}));
    EXPECT_EQ(patcher.state.last_applied_patch_id, 12u);
}

TEST(Patcher, AFailedSaveKeepsTheNewIdInMemory) {
    TempDir dir;
    // The folder is never created: building the patcher still works, and only the save fails.
    Patcher patcher = patcher_in(dir / "no-such-folder");
    auto saved = save_applied_id(patcher, 5);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), test::missing_file_text());
    // Memory and disk may differ after a failure: the id is 5 here although nothing was stored.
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
    // The whole text is compared, so indentation, the final newline and the untouched "channel"
    // member all count.
    EXPECT_EQ(read_text(dir / k_settings_file_name),
              "{\n  \"channel\": \"test\",\n  \"download_limit\": 2097152\n}\n");
    EXPECT_EQ(load_player_download_limit(dir.path()), 2 * 1024 * 1024);
    ASSERT_TRUE(save_player_download_limit(dir.path(), 0));
    // Zero is a stored choice, not a missing one: it comes back as 0, neither as nullopt nor
    // raised to 65536 as the 5 was.
    EXPECT_EQ(load_player_download_limit(dir.path()), 0);
    // The text "2MB" is no choice here, while the manifest's limit below is given as text ("4MB").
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

TEST(InstallationId, IsDrawnOnceAndKeptBesideTheOtherSettings) {
    qv::test::TempDir dir;
    // Loading only reads and reports that there is no id; installation_id() is the call that draws
    // one and stores it.
    EXPECT_EQ(load_installation_id(dir.path()), std::nullopt);
    write_text(dir / k_settings_file_name, R"({"download_limit": 0, "later": [1]})");
    auto id = installation_id(dir.path());
    ASSERT_TRUE(id);
    EXPECT_TRUE(protocol::is_installation_id(*id)) << *id;
    EXPECT_EQ(installation_id(dir.path()).value_or(""), *id) << "the same id run after run";
    EXPECT_EQ(load_installation_id(dir.path()), *id);
    auto kept = nlohmann::json::parse(read_text(dir / k_settings_file_name));
    EXPECT_EQ(kept["later"], nlohmann::json::array({1}));
    EXPECT_EQ(kept["download_limit"], 0);
    // The other direction: the cap's save rewrites the file that now holds the id.
    ASSERT_TRUE(save_player_download_limit(dir.path(), 1024 * 1024));
    EXPECT_EQ(load_installation_id(dir.path()), *id) << "a new limit keeps the id";

    qv::test::TempDir other;
    auto other_id = installation_id(other.path());
    ASSERT_TRUE(other_id);
    EXPECT_NE(*other_id, *id) << "drawn at random";
    // One id is too short, one has upper-case hex digits and one is a number; each counts as no id
    // at all.
    for (const char* broken : {R"({"installation_id": "short"})",
                               R"({"installation_id": "0123456789ABCDEF0123456789ABCDEF"})",
                               R"({"installation_id": 5})"}) {
        // Overwrites the valid id drawn in the previous round, so each broken value is met afresh.
        write_text(other / k_settings_file_name, broken);
        EXPECT_EQ(load_installation_id(other.path()), std::nullopt) << broken;
        auto drawn = installation_id(other.path());
        ASSERT_TRUE(drawn);
        EXPECT_TRUE(protocol::is_installation_id(*drawn)) << "replaced by a valid one";
    }
}

} // namespace
} // namespace qv::update
