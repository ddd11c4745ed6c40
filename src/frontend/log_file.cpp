/*
 * Keeps a size-limited log file and connects it to the logger. open_run_log opens the file once,
 * then start_run_log writes the opening record and registers a sink that passes later records to
 * append. append holds the mutex across the size check, the rotation and the write; reopen and
 * rotate take no lock themselves and rely on that, except in open, where the object is not yet
 * shared.
 */
#include "frontend/log_file.hpp"

#include "base/text.hpp"
#include "config/app_log.hpp"
#include "config/build_settings.hpp"
#include "config/settings.hpp"
#include "platform/process.hpp"

#include <chrono>

namespace qv::frontend {

std::filesystem::path log_file_path() {
    auto executable = platform::current_executable_path();
    std::filesystem::path folder = executable && executable->has_parent_path()
                                       ? executable->parent_path()
                                       : std::filesystem::path(".");
    return folder / "patcher.log";
}

Result<std::shared_ptr<LogFile>> LogFile::open(const std::filesystem::path& path,
                                               std::uint64_t limit) {
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<LogFile> file(new LogFile(path, limit));
    QV_TRY(file->reopen());
    return file;
}

Result<> LogFile::reopen() {
    m_file.reset();
    std::error_code code;
    bool exists = std::filesystem::exists(m_path, code);
    auto file = exists ? platform::File::open_append(m_path) : platform::File::create(m_path);
    if (!file)
        return fail_wrapping(file.error(), fmt::format("Cannot open the log file {}: {}",
                                                       path_text(m_path), file.error()));
    auto size = file->size();
    // An unreadable size counts as 0, so rotation then depends only on what is written from here
    // on.
    m_size = size ? *size : 0;
    m_file = std::move(*file);
    return {};
}

Result<> LogFile::rotate() {
    m_file.reset(); // Windows renames no open file
    std::filesystem::path older = m_path;
    older += ".1";
    // A failed rename leaves m_file empty; append sees that and reopens the old file.
    if (auto renamed = platform::rename_replace(m_path, older); !renamed)
        return renamed;
    return reopen();
}

void LogFile::append(std::string_view text) {
    std::lock_guard lock(m_mutex);
    // With a limit of 100 and 90 bytes written, 10 more still fit and 11 rotate. An empty file is
    // never rotated, so a record longer than the limit is still written whole.
    if (m_size > 0 && m_size + text.size() > m_limit) {
        // A log that cannot be rotated goes on growing rather than lose the record.
        if (auto rotated = rotate(); !rotated && !m_file)
            (void)reopen();
    }
    if (!m_file)
        return;
    // Only a successful write counts towards the size.
    if (m_file->write_all(std::as_bytes(std::span(text.data(), text.size()))))
        m_size += text.size();
}

void start_run_log(const std::shared_ptr<LogFile>& file,
                   const std::optional<std::string>& filter_spec) {
    // Written whatever the filter: support needs it to read the rest.
    file->append(log::format_record(
        std::chrono::system_clock::now(), log::Level::Info, config::k_app_target,
        fmt::format("Quorvane Patcher {} started; manifest {}, auth service {}, website {}",
                    config::built_in::k_version, config::manifest_url(), config::auth_base_url(),
                    config::website_url()),
        false));
    // The sink's copy of the shared_ptr keeps the file alive while the sink exists.
    log::set_file_sink([file](std::string_view record) { file->append(record); },
                       log::filter_or(filter_spec, log::Level::Info));
}

Result<std::shared_ptr<LogFile>> open_run_log() {
    // Initialising a local static runs once even with concurrent first callers; the others wait
    // for it.
    static const Result<std::shared_ptr<LogFile>> opened = [] {
        auto file = LogFile::open(log_file_path());
        if (file)
            start_run_log(*file, platform::environment_variable("QUORVANE_LOG"));
        return file;
    }();
    return opened;
}

} // namespace qv::frontend
