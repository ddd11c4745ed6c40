/*
 * Reduces a manifest's news to a short key and compares it with the single key kept in the player
 * settings, where saving a new one replaces the last.
 */
#include "update/news.hpp"

#include "hashing/file_hash.hpp"
#include "update/player_settings.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace qv::update {

namespace {

constexpr const char* k_news_member = "news_shown";

} // namespace

std::string news_release(const protocol::Manifest& manifest) {
    std::uint32_t highest = 0;
    for (const protocol::PatchEntry& entry : manifest.patches)
        highest = std::max(highest, entry.id());
    // Absent news gives the same digest as empty news.
    const std::string& news = manifest.news.value_or(std::string());
    std::string digest =
        hashing::blake3_hex({reinterpret_cast<const std::uint8_t*>(news.data()), news.size()});
    // With highest id 120 this gives "120:" and 16 hex digits; changing the form makes saved keys
    // stop matching.
    return fmt::format("{}:{}", highest, digest.substr(0, 16));
}

bool news_shown(const std::filesystem::path& game_dir, const std::string& release) {
    nlohmann::ordered_json settings = read_player_settings(game_dir);
    auto member = settings.find(k_news_member);
    // A missing or non-string member counts as not shown.
    return member != settings.end() && member->is_string() && *member == release;
}

Result<> remember_news_shown(const std::filesystem::path& game_dir, const std::string& release) {
    return save_player_setting(game_dir, k_news_member, release);
}

} // namespace qv::update
