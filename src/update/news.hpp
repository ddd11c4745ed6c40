#pragma once

#include "base/error.hpp"
#include "protocol/manifest.hpp"

#include <filesystem>
#include <string>

namespace qv::update {

// Which release's news a text is: the manifest's highest patch id and a digest of the news, so
// that a new release, or new news for the same release, counts as new.
std::string news_release(const protocol::Manifest& manifest);

// Whether the console has shown the news of `release` in this game folder already.
bool news_shown(const std::filesystem::path& game_dir, const std::string& release);

// Remembers in the settings file that the news of `release` was shown.
Result<> remember_news_shown(const std::filesystem::path& game_dir, const std::string& release);

} // namespace qv::update
