#include "update/downloader.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

#include <optional>

namespace qv::update {

namespace {

void publish(const DownloadProgress& progress, std::uint64_t received) {
    double done = static_cast<double>(progress.bytes_before + received);
    // With nothing to download in the whole run the fraction is complete.
    float fraction = progress.total_bytes == 0
                         ? 1.0f
                         : static_cast<float>(done / static_cast<double>(progress.total_bytes));
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - progress.run_start;
    std::optional<std::string> speed;
    if (elapsed.count() > 0)
        speed = fmt::format("{:.2f} MB/s", done / elapsed.count() / 1048576.0);
    progress.progress->try_set_transfer(fraction, std::move(speed));
}

} // namespace

Result<> download_file(const std::string& url, const std::filesystem::path& destination,
                       std::uint64_t announced_size, const DownloadProgress& progress,
                       const net::ClientOptions& options) {
    QV_LOG_INFO(k_downloader_target, "Downloading: {} -> {}", url, path_text(destination));
    if (destination.has_parent_path()) {
        std::error_code code;
        std::filesystem::create_directories(destination.parent_path(), code);
        if (code)
            return std::unexpected(platform::system_error(code));
    }

    std::optional<platform::File> file;
    std::uint64_t received = 0;
    auto status = net::send_streamed(
        net::Request{.method = "GET", .url = url, .headers = {}, .body = {}}, options,
        [&](long code) -> Result<bool> {
            if (!net::is_success(code))
                return false; // nothing is written for an error answer
            QV_TRY_ASSIGN(file, platform::File::create(destination));
            return true;
        },
        [&](std::span<const char> chunk) -> Result<> {
            if (chunk.size() > announced_size - received)
                return fail("The server sent more than the announced {} bytes for {}",
                            announced_size, url);
            QV_TRY(file->write_all(std::as_bytes(chunk)));
            received += chunk.size();
            publish(progress, received);
            return {};
        });
    if (!status)
        return std::unexpected(status.error().error);
    if (!net::is_success(*status))
        return fail("Failed to download file: HTTP {}", net::status_text(*status));
    QV_TRY(file->sync());
    file->close();
    return {};
}

} // namespace qv::update
