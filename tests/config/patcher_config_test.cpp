#include "config/build_settings.hpp"
#include "config/patcher_config.hpp"
#include "config/settings.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace qv::config {
namespace {

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // Copies the old value before setenv runs, because the pointer from getenv may stop being
        // valid once the variable changes. A variable that was not set leaves m_old empty, and the
        // destructor then unsets it.
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Held as a bare pointer and used again in the destructor, so the name must outlive the
    // object; the string literals passed here do.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(PatcherConfig, UsesTheWorkingDirectoryAndBuiltInSettings) {
    ::unsetenv("QUORVANE_MANIFEST_URL");
    ::unsetenv("QUORVANE_AUTH_BASE_URL");
    test::TempDir dir;
    auto previous = std::filesystem::current_path();
    // The folder is changed only around the call, and restored before the TempDir is destroyed.
    std::filesystem::current_path(dir.path());
    PatcherConfig config = make_patcher_config();
    std::filesystem::current_path(previous);

    EXPECT_EQ(config.game_exe, "Quorvane.exe");
    EXPECT_EQ(config.game_dir, dir.path());
    EXPECT_EQ(config.manifest_url, built_in::k_manifest_url);
    EXPECT_EQ(config.auth_base_url, built_in::k_auth_base_url);
    EXPECT_FALSE(config.key_target_exe);
    EXPECT_EQ(game_exe_path(config), dir / "Quorvane.exe");
    EXPECT_EQ(key_target_path(config), dir / "Quorvane.exe");
    // Once set, key_target_exe replaces game_exe for the key step; until then both paths name the
    // same file.
    config.key_target_exe = "Other.exe";
    EXPECT_EQ(key_target_path(config), dir / "Other.exe");
}

TEST(PatcherConfig, EnvironmentOverridesTheBuiltInSettings) {
    ScopedEnv manifest("QUORVANE_MANIFEST_URL", "http://127.0.0.1:1/manifest.json");
    ScopedEnv auth("QUORVANE_AUTH_BASE_URL", "http://127.0.0.1:2");
    ScopedEnv website("QUORVANE_WEBSITE_URL", "http://example.test");
    PatcherConfig config = make_patcher_config();
    EXPECT_EQ(config.manifest_url, "http://127.0.0.1:1/manifest.json");
    EXPECT_EQ(config.auth_base_url, "http://127.0.0.1:2");
    EXPECT_EQ(website_url(), "http://example.test");
}

TEST(Settings, BuiltInSigningKeyIs64HexCharacters) {
    std::string key = built_in::k_auth_signing_key;
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos);
}

TEST(PatcherConfig, EmptyGameDirectoryLeavesRelativePaths) {
    PatcherConfig config{.game_exe = "Quorvane.exe"};
    EXPECT_EQ(game_exe_path(config), std::filesystem::path("Quorvane.exe"));
}

// Each case pairs an environment value, or none, with a built-in list. Blanks are trimmed and
// empty items dropped before deciding: " C , D " gives C and D, while " , ," gives nothing and
// falls back to the built-in list.
TEST(PatcherConfig, AnEnvironmentListReplacesBuiltInKeysButCannotRemoveThem) {
    struct Case {
        std::optional<std::string> environment;
        std::string built_in;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, "A,B", {"A", "B"}},
        {"", "A,B", {"A", "B"}},     // an empty value would turn the check off
        {" , ,", "A", {"A"}},        // so would one of blanks and commas
        {"C", "A,B", {"C"}},         // a staging key replaces the built-in ones
        {" C , D ", "", {"C", "D"}}, // and can add a check to a build without keys
        {std::nullopt, "", {}},      // a build without keys takes the manifest unsigned
        {"", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(effective_public_keys(c.environment, c.built_in), c.expected)
            << "environment " << c.environment.value_or("(unset)") << ", built in " << c.built_in;
    }
}

TEST(Settings, APublicKeyListDropsBlanksAroundKeysAndKeepsThoseInside) {
    struct Case {
        std::string list;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"A", {"A"}},
        {"A,B", {"A", "B"}},
        {" A ,\tB\t", {"A", "B"}},
        {"A\r\n", {"A"}},         // a key pasted from a file with Windows line ends
        {"A,\n B\n", {"A", "B"}}, // one key a line
        {",, ,A,,", {"A"}},       // empty items are skipped
        {" \r\n, ", {}},
        {"AB CD,E\nF", {"AB CD", "E\nF"}}, // a damaged key is not mended into another one
    };
    for (const Case& c : cases)
        EXPECT_EQ(public_key_list(c.list), c.expected) << c.list;
}

// The environment's count replaces the built-in one only when it is a count of keys.
TEST(EffectiveSignaturesRequired, TakesACountFromTheEnvironmentAndIgnoresTheRest) {
    const std::pair<std::optional<std::string>, std::size_t> cases[] = {
        {std::nullopt, 2}, {"3", 3},  {"1", 1},  {"", 2},      {"0", 2},
        {"-1", 2},         {"2x", 2}, {" 3", 2}, {"99999", 2}, {"12", 12},
    };
    for (const auto& [environment, expected] : cases) {
        EXPECT_EQ(effective_signatures_required(environment, 2), expected)
            << "environment " << environment.value_or("(unset)");
    }
}

// The game folder is the working directory when it holds the game, else the patcher's folder
// when that does; a folder with neither stays the working directory.
TEST(ChooseGameDir, PrefersTheWorkingDirectoryThenThePatchersFolder) {
    test::TempDir dir;
    auto game = dir / "game";
    auto other = dir / "elsewhere";
    auto player = dir / "player";
    for (const auto& folder : {game, other, player})
        std::filesystem::create_directories(folder);
    test::write_text(game / "Quorvane.exe", "game");
    test::write_text(player / "patcher_state.json", "{}");
    struct Case {
        std::filesystem::path working, patcher, expected;
    };
    const Case cases[] = {
        {game, other, game},        // started in the game folder by a patcher kept elsewhere
        {other, game, game},        // a shortcut or scheduled task started elsewhere
        {other, player, player},    // the state file alone marks the game folder
        {game, player, game},       // both hold a game: the working directory's is updated
        {other, dir.path(), other}, // neither: the working directory, never written unasked
        {other, {}, other},         // the patcher's folder unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.working.string() + " / " + c.patcher.string());
        EXPECT_EQ(choose_game_dir(c.working, c.patcher, "Quorvane.exe"), c.expected);
    }
}

TEST(CheckInstallFolder, InstallsOnlyBesideThePatcherAndNeverIntoAPersonalFolder) {
    test::TempDir dir;
    auto own = dir / "Quorvane";
    std::filesystem::create_directories(own);
    ScopedEnv home("HOME", dir.path().c_str());
    std::filesystem::create_directories(dir / "Documents");
    auto config = [](std::filesystem::path working, std::filesystem::path patcher) {
        return PatcherConfig{.game_dir = working, .working_dir = working, .patcher_dir = patcher};
    };
    EXPECT_TRUE(check_install_folder(config(own, own)));

    auto elsewhere = check_install_folder(config(dir / "Documents", own));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().message(),
              "No game in " + (dir / "Documents").string() +
                  ", the folder the patcher was started in, and the patcher itself is in " +
                  own.string() +
                  ": the game is installed only beside the patcher. Put the patcher in the folder "
                  "the game should go to and start it from its own folder.");
    EXPECT_FALSE(check_install_folder(config(own, {})));

    for (const std::filesystem::path& personal :
         {dir.path(), dir / "Documents", std::filesystem::path("/"),
          std::filesystem::path("/usr")}) {
        SCOPED_TRACE(personal.string());
        auto refused = check_install_folder(config(personal, personal));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("a system or personal folder"), std::string::npos);
        EXPECT_NE(refused.error().message().find("start it from its own folder"),
                  std::string::npos);
    }
}

} // namespace
} // namespace qv::config
