/*
 * Keeps the id of the last applied patch in a small JSON file in the game directory. load_state
 * reads the file under a size limit and hands the text to parse_state, turning each failure into a
 * fresh state; save_state writes state_file_text through an atomic file and does report failure.
 * From load_state's result alone a caller cannot tell a stored id 0 from an unusable file.
 */
#include "protocol/state.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "platform/files.hpp"

#include <fmt/format.h>

namespace qv::protocol {

namespace {
// Far above any state this program writes; a bigger file is unreadable, not a memory hazard.
constexpr std::uint64_t k_max_state_file_size = 1024 * 1024;
constexpr std::string_view k_fields[] = {"last_applied_patch_id"};
} // namespace

std::filesystem::path state_file_path(const std::filesystem::path& game_dir) {
    return game_dir / k_state_file_name;
}

std::optional<PatcherState> parse_state(std::string_view text) {
    auto document = json::parse(text);
    if (!document)
        return std::nullopt;
    auto reader = json::RecordReader::open(*document, document->root(), "PatcherState", k_fields);
    if (!reader)
        return std::nullopt;
    auto value = reader->required(k_fields[0]);
    if (!value)
        return std::nullopt;
    auto id = json::to_u32(**value);
    if (!id)
        return std::nullopt;
    return PatcherState{*id};
}

std::string state_file_text(const PatcherState& state) {
    // Doubled braces are fmt's escape for single ones. The layout is spelled out by hand because
    // the written form is fixed byte for byte.
    return fmt::format("{{\n  \"last_applied_patch_id\": {}\n}}", state.last_applied_patch_id);
}

PatcherState load_state(const std::filesystem::path& game_dir) {
    std::filesystem::path path = state_file_path(game_dir);
    std::error_code code;
    auto status = std::filesystem::status(path, code);
    // The error_code overload does not throw; a status that cannot be read is treated like a
    // missing file.
    if (code || !std::filesystem::exists(status)) {
        QV_LOG_INFO(k_state_target, "No state file found, starting fresh");
        return {};
    }
    auto text = platform::read_file(path, k_max_state_file_size);
    if (!text)
        return {};
    auto state = parse_state(*text);
    if (!state)
        return {};
    QV_LOG_INFO(k_state_target, "Loaded state: last applied patch ID = {}",
                state->last_applied_patch_id);
    return *state;
}

Result<> save_state(const std::filesystem::path& game_dir, const PatcherState& state) {
    std::filesystem::path path = state_file_path(game_dir);
    QV_TRY_ASSIGN(auto file, platform::AtomicFile::create(path));
    QV_TRY(file.write(state_file_text(state)));
    // Comes after the whole text is written: a failed write returns before it, and success is
    // logged only once the commit has succeeded.
    QV_TRY(file.commit());
    QV_LOG_INFO(k_state_target, "Saved state: last applied patch ID = {}",
                state.last_applied_patch_id);
    return {};
}

} // namespace qv::protocol
