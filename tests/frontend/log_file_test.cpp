/*
 * Exercises the log file on a real temporary folder: text is appended through LogFile and then
 * read back from disk, both from the current file and from the ".1" file that takes the older
 * records. The last test goes through the logging macros instead, with start_run_log connecting
 * them to the file and set_file_sink(nullptr, {}) disconnecting them again.
 */
#include "config/app_log.hpp"
#include "frontend/log_file.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::frontend {
namespace {

TEST(LogFile, IsAppendedAndRotatedAtItsLimit) {
    qv::test::TempDir dir;
    auto path = dir / "patcher.log";
    // These 12 bytes count towards the limit of 40: with the 20 of the first record the file
    // stands at 32, and the second record would make it 52.
    qv::test::write_text(path, "earlier run\n");
    {
        // The inner block ends this object's life before the same path is opened again with
        // another limit.
        auto file = LogFile::open(path, 40);
        ASSERT_TRUE(file) << file.error().message();
        (*file)->append("first record, 20 b.\n"); // 32 bytes: below the limit
        EXPECT_EQ(qv::test::read_text(path), "earlier run\nfirst record, 20 b.\n");
        (*file)->append("second record, 21 b\n"); // would pass 40: the file turns over
        EXPECT_EQ(qv::test::read_text(dir / "patcher.log.1"), "earlier run\nfirst record, 20 b.\n");
        EXPECT_EQ(qv::test::read_text(path), "second record, 21 b\n");
        (*file)->append("third record, 20 bb\n");
        (*file)->append("fourth record, 20 b\n"); // a second turn replaces the older file
        // The second and third records, 20 bytes each, fill the file to exactly 40 and stay
        // together, so reaching the limit is allowed; the fourth would make 60.
        EXPECT_EQ(qv::test::read_text(dir / "patcher.log.1"),
                  "second record, 21 b\nthird record, 20 bb\n");
        EXPECT_EQ(qv::test::read_text(path), "fourth record, 20 b\n");
    }
    // A record larger than the limit is still written, whole.
    auto file = LogFile::open(path, 10);
    ASSERT_TRUE(file);
    (*file)->append("a record longer than ten bytes\n");
    // The 20 bytes left from the block above already exceed the new limit of 10, so they must be
    // gone from this file.
    EXPECT_EQ(qv::test::read_text(path), "a record longer than ten bytes\n");
}

TEST(LogFile, AFolderInItsPlaceIsAnErrorNamingThePath) {
    qv::test::TempDir dir;
    std::filesystem::create_directory(dir / "patcher.log");
    auto file = LogFile::open(dir / "patcher.log");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message().find((dir / "patcher.log").string()), std::string::npos)
        << file.error().message();
}

TEST(LogFile, TheRunLogStartsWithTheVersionAndTakesInfoRecordsByDefault) {
    qv::test::TempDir dir;
    auto file = LogFile::open(dir / "patcher.log");
    ASSERT_TRUE(file);
    start_run_log(*file, std::nullopt);
    QV_LOG_INFO(config::k_app_target, "an info record");
    QV_LOG_DEBUG(config::k_app_target, "a debug record");
    // With the sink taken away, the record logged next must not appear in the text read below.
    log::set_file_sink(nullptr, {});
    QV_LOG_INFO(config::k_app_target, "after the end");
    std::string text = qv::test::read_text(dir / "patcher.log");
    EXPECT_NE(text.find("INFO  quorvane_patcher::app] Quorvane Patcher "), std::string::npos);
    EXPECT_NE(text.find(" started; manifest "), std::string::npos) << text;
    EXPECT_NE(text.find("] an info record\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("a debug record"), std::string::npos) << text;
    EXPECT_EQ(text.find("after the end"), std::string::npos) << text;

    // QUORVANE_LOG's filter decides what the file takes.
    start_run_log(*file, "debug");
    QV_LOG_DEBUG(config::k_app_target, "now a debug record");
    log::set_file_sink(nullptr, {});
    EXPECT_NE(qv::test::read_text(dir / "patcher.log").find("] now a debug record\n"),
              std::string::npos);
}

} // namespace
} // namespace qv::frontend
