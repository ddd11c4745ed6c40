#include "update/player_settings.hpp"

#include "platform/files.hpp"

namespace qv::update {

namespace {

constexpr std::uint64_t k_max_settings_size = 64 * 1024;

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

} // namespace qv::update
