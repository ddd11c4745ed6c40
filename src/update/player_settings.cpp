#include "update/player_settings.hpp"

#include "platform/files.hpp"
#include "protocol/report.hpp"

#include <fmt/format.h>
#include <random>

namespace qv::update {

namespace {

constexpr std::uint64_t k_max_settings_size = 64 * 1024;
constexpr const char* k_installation_member = "installation_id";

std::string random_installation_id() {
    std::random_device random;
    std::string id;
    while (id.size() < protocol::k_installation_id_digits)
        id += fmt::format("{:08x}", random());
    return id.substr(0, protocol::k_installation_id_digits);
}

} // namespace

std::filesystem::path settings_file_path(const std::filesystem::path& game_dir) {
    return game_dir / k_settings_file_name;
}

nlohmann::ordered_json read_player_settings(const std::filesystem::path& game_dir) {
    auto text = platform::read_file(settings_file_path(game_dir), k_max_settings_size);
    if (!text)
        return nlohmann::ordered_json::object();
    auto settings = nlohmann::ordered_json::parse(*text, nullptr, false);
    return settings.is_object() ? settings : nlohmann::ordered_json::object();
}

Result<> save_player_setting(const std::filesystem::path& game_dir, const std::string& member,
                             nlohmann::ordered_json value) {
    nlohmann::ordered_json settings = read_player_settings(game_dir);
    settings[member] = std::move(value);
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(settings_file_path(game_dir)));
    QV_TRY(file.write(settings.dump(2) + "\n"));
    return file.commit();
}

std::optional<std::string> load_installation_id(const std::filesystem::path& game_dir) {
    nlohmann::ordered_json settings = read_player_settings(game_dir);
    auto member = settings.find(k_installation_member);
    if (member == settings.end() || !member->is_string() ||
        !protocol::is_installation_id(member->get<std::string>()))
        return std::nullopt;
    return member->get<std::string>();
}

Result<std::string> installation_id(const std::filesystem::path& game_dir) {
    if (auto kept = load_installation_id(game_dir))
        return *kept;
    std::string id = random_installation_id();
    QV_TRY(save_player_setting(game_dir, k_installation_member, id));
    return id;
}

} // namespace qv::update
