/*
 * Pins down how the last applied patch id survives between runs, and how the player's download cap
 * is stored and chosen. Parsing is strict and reports failure, while loading turns a missing or
 * unreadable file into id 0 so that a start is still possible. Saving updates the patcher in
 * memory as well as the file and hands errors back to the caller. Nearly every test works in its
 * own temporary folder, and log captures check which of these outcomes are reported and which stay
 * silent.
 */
#include "support/log_capture.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"
#include "update/download_limit.hpp"
#include "update/patcher.hpp"
#include "update/state.hpp"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// Building the patcher already loads the state found in dir, so a test that wants a starting id
// must write the file before calling this.
Patcher patcher_in(const std::filesystem::path& dir) {
    return make_patcher(config::PatcherConfig{.game_exe = "Quorvane.exe", .game_dir = dir});
}

struct ReadCase {
    // A std::string and not a C string, because some cases contain a NUL byte that must reach the
    // parser.
    std::string text;
    std::optional<std::uint32_t> id; // nullopt: unreadable
};

// The id must be a plain whole number from 0 to 4294967295. One more, 4294967296, is refused and
// not wrapped to 0, and 1e1 is refused although it equals ten. A repeated key fails even when both
// values agree.
TEST(ParseState, AcceptsTheObjectAndArrayFormsOnly) {
    // The texts with a NUL check that the whole length is examined: a reader stopping at the NUL
    // would accept the leading 7. In the last case the id is fine, but byte C3 opens a two-byte
    // UTF-8 sequence that 28 cannot continue, so a fault in an unrelated member rejects the file.
    const ReadCase cases[] = {
        {"{\n  \"last_applied_patch_id\": 42\n}", 42},
        {R"({"last_applied_patch_id": 7, "other": [1, {"x": null}]})", 7},
        {R"({"other": true, "last_applied_patch_id": 7})", 7},
        {"[7]", 7},
        {" \r\n\t[0] \n", 0},
        {R"({"last_applied_patch_id": 4294967295})", 4294967295u},
        {"", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"[7, 8]", std::nullopt},
        {"7", std::nullopt},
        {"\"7\"", std::nullopt},
        {"null", std::nullopt},
        {R"({"last_applied_patch_id": -1})", std::nullopt},
        {R"({"last_applied_patch_id": 4294967296})", std::nullopt},
        {R"({"last_applied_patch_id": 1.5})", std::nullopt},
        {R"({"last_applied_patch_id": 1e1})", std::nullopt},
        {R"({"last_applied_patch_id": "7"})", std::nullopt},
        {R"({"last_applied_patch_id": 7, "last_applied_patch_id": 7})", std::nullopt},
        {R"({"last_applied_patch_id": 7} x)", std::nullopt},
        {R"({"last_applied_patch_id": 7}{})", std::nullopt},
        {std::string(R"({"last_applied_patch_id": 7})") + '\0' + R"({"last_applied_patch_id": 9})",
         std::nullopt},
        {std::string("[7]\n") + '\0', std::nullopt},
        {"\xEF\xBB\xBF{\"last_applied_patch_id\": 7}", std::nullopt},
        {"{\"last_applied_patch_id\": 7, \"n\": \"\xC3\x28\"}", std::nullopt},
    };
    for (const ReadCase& c : cases) {
        auto state = parse_state(c.text);
        // ASSERT leaves the test on a mismatch, so past this point c.id holds a value whenever
        // state does and can be dereferenced.
        ASSERT_EQ(state.has_value(), c.id.has_value()) << c.text;
        if (state) {
            EXPECT_EQ(state->last_applied_patch_id, *c.id) << c.text;
        }
    }
}

TEST(ParseState, SurvivesHostileFiles) {
    // A million nested arrays would exhaust the stack of a parser that recurses without a depth
    // limit; returning at all is the main point here.
    std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    EXPECT_FALSE(parse_state(deep));
    std::string binary;
    // Since 131 is odd, the product modulo 256 runs through every byte value once per 256 steps,
    // so the 4096 bytes contain each value 16 times.
    for (int i = 0; i < 4096; ++i)
        binary.push_back(static_cast<char>(i * 131 % 256));
    EXPECT_FALSE(parse_state(binary));
}

TEST(StateFile, WrittenFormIsByteExact) {
    EXPECT_EQ(state_file_text({42}), "{\n  \"last_applied_patch_id\": 42\n}");
    // The size confirms that no newline follows the closing brace.
    EXPECT_EQ(state_file_text({42}).size(), 33u);
}

TEST(StateFile, SavesAndLoadsTheLargestId) {
    TempDir dir;
    Patcher patcher = patcher_in(dir.path());
    ASSERT_TRUE(save_state(patcher, 4294967295u));
    EXPECT_EQ(read_text(dir / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": 4294967295\n}");
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 4294967295u);
    EXPECT_FALSE(std::filesystem::exists(dir / "patcher_state.json.tmp"));
}

// Going from 40 to 12 must work: saving does not keep the larger id, so the caller alone decides
// whether the number may fall.
TEST(StateFile, SaveFollowsTheCallerEvenDownwards) {
    TempDir dir;
    write_text(dir / "patcher_state.json", R"({"last_applied_patch_id": 40})");
    Patcher patcher = patcher_in(dir.path());
    EXPECT_EQ(patcher.state.last_applied_patch_id, 40u);
    ASSERT_TRUE(save_state(patcher, 12));
    EXPECT_EQ(read_text(dir / "patcher_state.json"), state_file_text({12}));
    EXPECT_EQ(patcher.state.last_applied_patch_id, 12u);
}

// A missing file and a malformed one both load as 0; the log message is what tells them apart.
TEST(StateFile, MissingFileLogsAndYieldsZero) {
    TempDir dir;
    test::LogCapture capture;
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"No state file found, starting fresh"});
}

TEST(StateFile, MalformedFileYieldsZeroSilently) {
    TempDir dir;
    for (std::string_view text : {"{}", "[7] x", R"({"last_applied_patch_id": -1})"}) {
        write_text(dir / "patcher_state.json", text);
        test::LogCapture capture;
        EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u) << text;
        EXPECT_TRUE(capture.messages().empty()) << text;
    }
    // The name has to be free before a folder can take it. Because the path then exists, the
    // message about a missing file must not appear.
    std::filesystem::remove(dir / "patcher_state.json");
    std::filesystem::create_directory(dir / "patcher_state.json"); // exists, cannot be read
    test::LogCapture capture;
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(StateFile, HugeFileYieldsZero) {
    TempDir dir;
    // Spaces inside the array are legal JSON, so this text would mean 7 at a smaller size; the 0
    // comes from its length of just over 3 MiB.
    write_text(dir / "patcher_state.json", "[7" + std::string(3 * 1024 * 1024, ' ') + "]");
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u);
}

TEST(StateFile, LoadingLogsTheId) {
    TempDir dir;
    write_text(dir / "patcher_state.json", "[7]");
    test::LogCapture capture;
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 7u);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"Loaded state: last applied patch ID = 7"});
}

// After a failed save the memory holds 5 while the disk holds nothing, so a later run would start
// from the old state. The failure is not logged, only returned, and the caller has to report it.
TEST(StateFile, FailedSaveReturnsTheSystemErrorAndKeepsTheNewIdInMemory) {
    TempDir dir;
    Patcher patcher = patcher_in(dir / "no-such-folder");
    test::LogCapture capture;
    auto saved = save_state(patcher, 5);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), test::missing_file_text());
    EXPECT_EQ(patcher.state.last_applied_patch_id, 5u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(StateFile, SaveIntoAReadOnlyDirectoryFails) {
    // Root is not bound by the permission bits, so the save would succeed and the test would fail
    // for no good reason.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    // Read and execute let the folder be listed and entered, but without write no file can be
    // created in it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
    Patcher patcher = patcher_in(dir.path());
    auto saved = save_state(patcher, 9);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Permission denied");
    EXPECT_EQ(patcher.state.last_applied_patch_id, 9u);
}

TEST(StateFile, EmptyGameDirectoryUsesTheWorkingDirectory) {
    TempDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Patcher patcher = patcher_in({});
    auto saved = save_state(patcher, 3);
    auto loaded = load_state({});
    // The working directory belongs to the whole process, so it is restored before the first
    // ASSERT. A failing ASSERT returns at once and would leave later tests inside a folder that is
    // being removed.
    std::filesystem::current_path(previous);
    ASSERT_TRUE(saved);
    EXPECT_EQ(loaded.last_applied_patch_id, 3u);
    EXPECT_TRUE(std::filesystem::exists(dir / "patcher_state.json"));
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

// The player's cap beside the state file: kept across runs, other members of the file kept, a
// broken file read as no choice; the player's choice before the manifest's default.
TEST(PlayerDownloadLimit, IsRememberedBesideTheStateAndComesBeforeTheManifests) {
    TempDir dir;
    EXPECT_EQ(load_player_download_limit(dir.path()), std::nullopt);
    write_text(dir / k_settings_file_name, R"({"channel": "test", "download_limit": 5})");
    EXPECT_EQ(load_player_download_limit(dir.path()), 64 * 1024) << "raised to the lowest cap";
    // Only the cap changes: the channel member survives the rewrite, and 2 * 1024 * 1024 is stored
    // as the plain byte count 2097152.
    ASSERT_TRUE(save_player_download_limit(dir.path(), 2 * 1024 * 1024));
    EXPECT_EQ(read_text(dir / k_settings_file_name),
              "{\n  \"channel\": \"test\",\n  \"download_limit\": 2097152\n}\n");
    EXPECT_EQ(load_player_download_limit(dir.path()), 2 * 1024 * 1024);
    // Zero is a real choice, no cap, and differs from nullopt, which means nothing was chosen. It
    // is also exempt from the raise to 64 KiB that the value 5 got above.
    ASSERT_TRUE(save_player_download_limit(dir.path(), 0));
    EXPECT_EQ(load_player_download_limit(dir.path()), 0);
    // The settings file takes whole byte counts only, so "2MB" counts as broken here, whereas the
    // manifest below does give its default as text with a unit.
    for (const char* broken :
         {"", "[1]", "{\"download_limit\": -1}", "{\"download_limit\": \"2MB\"}",
          "{\"download_limit\": 1.5}", "not json"}) {
        write_text(dir / k_settings_file_name, broken);
        EXPECT_EQ(load_player_download_limit(dir.path()), std::nullopt) << broken;
    }
    EXPECT_TRUE(save_player_download_limit(dir.path(), 1024 * 1024)) << "a broken file is replaced";

    // The player's value wins whenever there is one, then the manifest's, and with neither the
    // result is 0, no cap. Units count in 1024s, so "4MB" becomes 4194304.
    Manifest manifest;
    EXPECT_EQ(run_download_limit(std::nullopt, manifest), 0u);
    manifest.download_limit = "4MB";
    EXPECT_EQ(run_download_limit(std::nullopt, manifest), 4u * 1024 * 1024);
    EXPECT_EQ(run_download_limit(1024 * 1024, manifest), 1024u * 1024);
    EXPECT_EQ(run_download_limit(0, manifest), 0u) << "the player's off over the default";
}

} // namespace
} // namespace qv::update
