#include "update/download_limit.hpp"

#include "base/log.hpp"
#include "net/rate_limit.hpp"

namespace qv::update {

namespace {

constexpr const char* k_limit_member = "download_limit";

} // namespace

std::optional<std::uint64_t> load_player_download_limit(const std::filesystem::path& game_dir) {
    nlohmann::ordered_json settings = read_player_settings(game_dir);
    auto member = settings.find(k_limit_member);
    if (member == settings.end() || !member->is_number_unsigned())
        return std::nullopt;
    auto limit = member->get<std::uint64_t>();
    // A value edited by hand below the lowest cap is taken as that cap.
    return limit == 0 ? 0 : std::max(limit, net::k_min_rate_cap);
}

Result<> save_player_download_limit(const std::filesystem::path& game_dir,
                                    std::uint64_t bytes_per_second) {
    return save_player_setting(game_dir, k_limit_member, bytes_per_second);
}

std::uint64_t run_download_limit(std::optional<std::uint64_t> player,
                                 const protocol::Manifest& manifest) {
    if (player)
        return *player;
    if (!manifest.download_limit)
        return 0;
    return net::parse_rate(*manifest.download_limit).value_or(0);
}

} // namespace qv::update
