#pragma once

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/files.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::frontend {

// patcher.log beside the patcher's executable ("." where its folder is unknown).
std::filesystem::path log_file_path();

// The log's two files at most: a write that would take the file past `limit` bytes first
// renames it to "<name>.1" (replacing the one before) and starts a new one, so that a player's
// log never grows without bound and still holds the runs before this one.
inline constexpr std::uint64_t k_log_file_limit = 4 * 1024 * 1024;

class LogFile {
public:
    // Opens `path` to append (creating it); the file's records go to it from now on.
    static Result<std::shared_ptr<LogFile>> open(const std::filesystem::path& path,
                                                 std::uint64_t limit = k_log_file_limit);

    void append(std::string_view text);

    const std::filesystem::path& path() const { return m_path; }

private:
    LogFile(std::filesystem::path path, std::uint64_t limit)
        : m_path(std::move(path)), m_limit(limit) {}
    Result<> reopen();
    Result<> rotate();

    std::mutex m_mutex;
    std::filesystem::path m_path;
    std::uint64_t m_limit;
    std::optional<platform::File> m_file;
    std::uint64_t m_size = 0;
};

// The run's log in patcher.log, opened on the first call (the later ones return the same file,
// or the same error): every record QUORVANE_LOG's filter lets through (without it, info and
// above) goes to it, after a first line with the patcher's version and the settings' addresses.
Result<std::shared_ptr<LogFile>> open_run_log();

// Starts the run's log in `file` as open_run_log does (tests give a file of their own).
void start_run_log(const std::shared_ptr<LogFile>& file,
                   const std::optional<std::string>& filter_spec);

} // namespace qv::frontend
