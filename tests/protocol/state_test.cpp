/*
 * Describes how the last applied patch id is kept in patcher_state.json. parse_state and
 * state_file_text work on text alone, while load_state and save_state add the file in the game
 * directory. Loading does not fail: a file that is missing, malformed, too large or unreadable
 * yields id 0, and only the missing one is logged. Saving does report failure, with the system's
 * message. Tests that touch the disk work in a TempDir of their own.
 */
#include "protocol/state.hpp"
#include "support/log_capture.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

struct ReadCase {
    std::string text;
    std::optional<std::uint32_t> id; // nullopt: unreadable
};

TEST(ParseState, AcceptsTheObjectAndArrayFormsOnly) {
    // The id must be written as a whole number from 0 to 4294967295, so 1e1 is refused although
    // its value is 10. An array must hold exactly one element. Unknown members are skipped, but
    // they still have to be valid: the bytes C3 28 are broken UTF-8 and refuse the file even
    // outside the id. Repeating the id is refused even with the same value, and so is anything but
    // white space after the end, including a NUL byte.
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
        // Stops here on a mismatch, because c.id is dereferenced whenever a state was read.
        ASSERT_EQ(state.has_value(), c.id.has_value()) << c.text;
        if (state) {
            EXPECT_EQ(state->last_applied_patch_id, *c.id) << c.text;
        }
    }
}

TEST(ParseState, SurvivesHostileFiles) {
    // The brackets balance, a million levels deep, so a parser that recurses once per level could
    // run out of stack before it finds a fault.
    std::string deep = "{\"a\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
    EXPECT_FALSE(parse_state(deep));
    std::string binary;
    // 131 is odd, so i * 131 % 256 runs through all 256 byte values before it repeats, 16 times in
    // 4096 bytes.
    for (int i = 0; i < 4096; ++i)
        binary.push_back(static_cast<char>(i * 131 % 256));
    EXPECT_FALSE(parse_state(binary));
}

TEST(StateFile, WrittenFormIsByteExact) {
    EXPECT_EQ(state_file_text({42}), "{\n  \"last_applied_patch_id\": 42\n}");
    // 2 + 29 + 2 bytes: the opening brace with its line break, the indented member, and a line
    // break with the closing brace. There is no line break at the end.
    EXPECT_EQ(state_file_text({42}).size(), 33u);
}

TEST(StateFile, ReadsBackWhatItWrites) {
    for (std::uint32_t id : {0u, 1u, 42u, 4294967295u}) {
        auto state = parse_state(state_file_text({id}));
        ASSERT_TRUE(state) << id;
        EXPECT_EQ(state->last_applied_patch_id, id);
    }
}

TEST(StateFile, SavesAndLoadsTheLargestId) {
    TempDir dir;
    ASSERT_TRUE(save_state(dir.path(), {4294967295u}));
    EXPECT_EQ(read_text(dir / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": 4294967295\n}");
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 4294967295u);
    // No temporary file may be left beside the state once a save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "patcher_state.json.tmp"));
}

TEST(StateFile, MissingFileLogsAndYieldsZero) {
    TempDir dir;
    test::LogCapture capture;
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u);
    // Compares the whole list, so a second message would fail the test as well.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"No state file found, starting fresh"});
}

TEST(StateFile, MalformedFileYieldsZeroSilently) {
    TempDir dir;
    for (std::string_view text : {"{}", "[7] x", R"({"last_applied_patch_id": -1})"}) {
        write_text(dir / "patcher_state.json", text);
        // One capture for each text, so that a failure names the text that caused the message.
        test::LogCapture capture;
        EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u) << text;
        EXPECT_TRUE(capture.messages().empty()) << text;
    }
    std::filesystem::remove(dir / "patcher_state.json");
    // A folder under the file's name makes reading fail while the path exists, which must not be
    // taken for a missing file: nothing is logged.
    std::filesystem::create_directory(dir / "patcher_state.json"); // exists, cannot be read
    test::LogCapture capture;
    EXPECT_EQ(load_state(dir.path()).last_applied_patch_id, 0u);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(StateFile, HugeFileYieldsZero) {
    TempDir dir;
    // White space inside the array is allowed, so this would be a valid [7] if not for its 3 MiB;
    // the 0 comes from the size.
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

TEST(StateFile, FailedSaveReturnsTheSystemError) {
    TempDir dir;
    test::LogCapture capture;
    // The folder is not created on the way; the save fails, and the caller gets the error without
    // a log line.
    auto saved = save_state(dir / "no-such-folder", {5});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), test::missing_file_text());
    EXPECT_TRUE(capture.messages().empty());
}

TEST(StateFile, SaveIntoAReadOnlyDirectoryFails) {
    // Root is not held back by the permission bits, so the save would succeed and the test would
    // fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    TempDir dir;
    // Read and execute without write: the folder can be entered, but no file can be created in it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read |
                                                 std::filesystem::perms::owner_exec);
    auto saved = save_state(dir.path(), {9});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Permission denied");
}

TEST(StateFile, EmptyGameDirectoryUsesTheWorkingDirectory) {
    TempDir dir;
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // which would otherwise leave the function early and keep later tests in this folder.
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto saved = save_state({}, {3});
    auto loaded = load_state({});
    std::filesystem::current_path(previous);
    ASSERT_TRUE(saved);
    EXPECT_EQ(loaded.last_applied_patch_id, 3u);
    EXPECT_TRUE(std::filesystem::exists(dir / "patcher_state.json"));
}

} // namespace
} // namespace qv::protocol
