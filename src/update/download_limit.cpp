/*
 * Keeps the player's download cap and the installation's id as members of one JSON file in the
 * game folder, and decides the cap of a run. Loads read the file anew, as nothing is held in
 * memory between calls. A save reads the whole object, sets one member and writes all of it back,
 * which is how the other members survive. The run's cap is worked out from values passed in,
 * without touching the file.
 */
#include "update/download_limit.hpp"

#include "base/log.hpp"
#include "net/rate_limit.hpp"
#include "platform/files.hpp"
#include "protocol/report.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>

namespace qv::update {

namespace {

constexpr std::uint64_t k_max_settings_size = 64 * 1024;
constexpr const char* k_limit_member = "download_limit";
constexpr const char* k_installation_member = "installation_id";

// The file's members, or an empty object when it is missing or not a JSON object.
nlohmann::ordered_json read_settings(const std::filesystem::path& game_dir) {
    auto text = platform::read_file(settings_file_path(game_dir), k_max_settings_size);
    if (!text)
        return nlohmann::ordered_json::object();
    // With exceptions off, a syntax error gives a discarded value, which is_object() turns down
    // like an array or a number.
    auto settings = nlohmann::ordered_json::parse(*text, nullptr, false);
    return settings.is_object() ? settings : nlohmann::ordered_json::object();
}

} // namespace

std::filesystem::path settings_file_path(const std::filesystem::path& game_dir) {
    return game_dir / k_settings_file_name;
}

std::optional<std::uint64_t> load_player_download_limit(const std::filesystem::path& game_dir) {
    nlohmann::ordered_json settings = read_settings(game_dir);
    auto member = settings.find(k_limit_member);
    // Negative, fractional and quoted values count as no choice, and so does 1e6, which the parser
    // stores as floating point.
    if (member == settings.end() || !member->is_number_unsigned())
        return std::nullopt;
    auto limit = member->get<std::uint64_t>();
    // A value edited by hand below the lowest cap is taken as that cap.
    return limit == 0 ? 0 : std::max(limit, net::k_min_rate_cap);
}

namespace {

Result<> write_settings(const std::filesystem::path& game_dir,
                        const nlohmann::ordered_json& settings) {
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(settings_file_path(game_dir)));
    QV_TRY(file.write(settings.dump(2) + "\n"));
    return file.commit();
}

std::string random_installation_id() {
    std::random_device random;
    std::string id;
    // Each draw adds eight digits, zero-padded, so 32 digits take four draws.
    while (id.size() < protocol::k_installation_id_digits)
        id += fmt::format("{:08x}", random());
    return id.substr(0, protocol::k_installation_id_digits);
}

} // namespace

Result<> save_player_download_limit(const std::filesystem::path& game_dir,
                                    std::uint64_t bytes_per_second) {
    nlohmann::ordered_json settings = read_settings(game_dir);
    // Stored as given: the raise to the lowest cap happens on loading.
    settings[k_limit_member] = bytes_per_second;
    return write_settings(game_dir, settings);
}

std::optional<std::string> load_installation_id(const std::filesystem::path& game_dir) {
    nlohmann::ordered_json settings = read_settings(game_dir);
    auto member = settings.find(k_installation_member);
    // The type is tested first because get<std::string>() throws on any other type.
    if (member == settings.end() || !member->is_string() ||
        !protocol::is_installation_id(member->get<std::string>()))
        return std::nullopt;
    return member->get<std::string>();
}

Result<std::string> installation_id(const std::filesystem::path& game_dir) {
    if (auto kept = load_installation_id(game_dir))
        return *kept;
    nlohmann::ordered_json settings = read_settings(game_dir);
    std::string id = random_installation_id();
    settings[k_installation_member] = id;
    // A failed write returns its error instead of an id the next run would not find.
    QV_TRY(write_settings(game_dir, settings));
    return id;
}

std::uint64_t run_download_limit(std::optional<std::uint64_t> player,
                                 const protocol::Manifest& manifest) {
    // Tests presence, not value: a stored 0 returns here and overrides the manifest's cap.
    if (player)
        return *player;
    if (!manifest.download_limit)
        return 0;
    // Text that does not parse as a rate means no cap.
    return net::parse_rate(*manifest.download_limit).value_or(0);
}

} // namespace qv::update
