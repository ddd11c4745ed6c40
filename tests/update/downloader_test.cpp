#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "update/downloader.hpp"

#include <gtest/gtest.h>

namespace qv::update {
namespace {

class DownloadFile : public ::testing::Test {
protected:
    DownloadFile() {
        m_server.server().Get("/file", [this](const httplib::Request&, httplib::Response& r) {
            r.set_content(m_body, "application/octet-stream");
        });
        m_server.server().Get("/missing", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content("not here", "text/plain");
        });
        m_server.server().Get("/cut", [](const httplib::Request&, httplib::Response& r) {
            // Announces 100000 bytes and ends the connection after 50000.
            r.set_content_provider(100000, "application/octet-stream",
                                   [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                       if (offset >= 50000)
                                           return false;
                                       std::string half(50000, 'c');
                                       sink.write(half.data(), half.size());
                                       return true;
                                   });
        });
        m_server.server().Get("/endless", [](const httplib::Request&, httplib::Response& r) {
            // A chunked body that never ends.
            r.set_chunked_content_provider("application/octet-stream",
                                           [](std::size_t, httplib::DataSink& sink) {
                                               std::string chunk(64 * 1024, 'e');
                                               return sink.write(chunk.data(), chunk.size());
                                           });
        });
        m_server.start();
    }

    Result<> download(const std::string& path, const std::filesystem::path& destination,
                      std::uint64_t announced_size = 100 << 20) {
        return download_file(m_server.url(path), destination, announced_size, m_progress);
    }

    test::LoopbackServer m_server;
    test::TempDir m_dir;
    std::string m_body;
    UpdateProgress m_shown;
    DownloadProgress m_progress{.progress = &m_shown,
                                .bytes_before = 1000,
                                .total_bytes = 0,
                                .run_start = std::chrono::steady_clock::now()};
};

TEST_F(DownloadFile, StreamsIntoNewFoldersAndReportsProgress) {
    m_body = std::string(3 << 20, 'z');
    m_progress.total_bytes = 1000 + m_body.size() * 2;
    ASSERT_TRUE(download("/file", m_dir / "a/b/c/file.bin"));
    EXPECT_EQ(test::read_text(m_dir / "a/b/c/file.bin"), m_body);
    EXPECT_NEAR(m_shown.snapshot().progress, (1000.0 + m_body.size()) / m_progress.total_bytes,
                1e-6);
    EXPECT_TRUE(m_shown.snapshot().speed.ends_with(" MB/s"));
}

TEST_F(DownloadFile, AnEmptyBodyGivesAnEmptyFileAndNoProgress) {
    test::write_text(m_dir / "file.bin", "old content");
    ASSERT_TRUE(download("/file", m_dir / "file.bin"));
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), "");
    EXPECT_EQ(m_shown.snapshot().progress, 0.0f);
    EXPECT_EQ(m_shown.snapshot().speed, "");
}

TEST_F(DownloadFile, AnErrorAnswerLeavesTheDestinationUntouched) {
    test::write_text(m_dir / "file.bin", "keep me");
    auto result = download("/missing", m_dir / "file.bin");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Failed to download file: HTTP 404 Not Found");
    EXPECT_EQ(test::read_text(m_dir / "file.bin"), "keep me");
}

TEST_F(DownloadFile, ACutTransferFailsAndLeavesWhatArrived) {
    auto result = download("/cut", m_dir / "file.bin");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_EQ(std::filesystem::file_size(m_dir / "file.bin"), 50000u);
}

TEST_F(DownloadFile, StopsAsSoonAsTheBodyPassesTheAnnouncedSize) {
    m_body = std::string(4 << 20, 'z');
    struct Case {
        const char* path;
        std::uint64_t announced;
    };
    for (Case c :
         {Case{"/file", 1 << 20}, Case{"/file", (4 << 20) - 1}, Case{"/endless", 1 << 20}}) {
        SCOPED_TRACE(testing::Message() << c.path << " announced " << c.announced);
        auto result = download(c.path, m_dir / "file.bin", c.announced);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  fmt::format("The server sent more than the announced {} bytes for {}",
                              c.announced, m_server.url(c.path)));
        EXPECT_LE(std::filesystem::file_size(m_dir / "file.bin"), c.announced);
    }
    EXPECT_TRUE(download("/file", m_dir / "file.bin", 4 << 20));
}

TEST_F(DownloadFile, NeverWritesThroughALinkPlantedAtTheDestination) {
    m_body = "downloaded";
    test::write_text(m_dir / "elsewhere.txt", "precious");
    std::filesystem::create_symlink(m_dir / "elsewhere.txt", m_dir / "file.bin.download");
    ASSERT_TRUE(download("/file", m_dir / "file.bin.download"));
    EXPECT_EQ(test::read_text(m_dir / "elsewhere.txt"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(m_dir / "file.bin.download"));
    EXPECT_EQ(test::read_text(m_dir / "file.bin.download"), "downloaded");
}

} // namespace
} // namespace qv::update
