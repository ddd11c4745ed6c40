#include "platform/files.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace qv::platform {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

TEST(AtomicFile, CommitReplacesTheTargetAndKeepsItsMode) {
    TempDir dir;
    auto target = dir / "Quorvane.exe";
    write_text(target, "old");
    ::chmod(target.c_str(), 0755);

    auto file = AtomicFile::create(target, dir / "Quorvane.exe.tmp");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new content"));
    EXPECT_EQ(read_text(target), "old");
    ASSERT_TRUE(file->commit());

    EXPECT_EQ(read_text(target), "new content");
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvane.exe.tmp"));
    struct stat info {};
    ::stat(target.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(AtomicFile, WithoutCommitLeavesTheTargetAndRemovesTheTemporaryFile) {
    TempDir dir;
    auto target = dir / "state.json";
    write_text(target, "keep me");
    {
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(std::string(1 << 20, 'x'))); // past the buffer: really on disk
        EXPECT_TRUE(std::filesystem::exists(dir / "state.json.tmp"));
    }
    EXPECT_EQ(read_text(target), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

TEST(AtomicFile, FailedRenameKeepsTheCompleteTemporaryFile) {
    TempDir dir;
    auto target = dir / "occupied";
    std::filesystem::create_directories(target / "inside"); // a non-empty folder cannot be replaced
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("data"));
    EXPECT_FALSE(file->commit());
    EXPECT_EQ(read_text(dir / "occupied.tmp"), "data");
}

// Background flushes run beside the writes that follow them, never in their way.
TEST(AtomicFile, LargeWritesArriveInOrderWhileFlushesRunBeside) {
    TempDir dir;
    std::string expected;
    auto file = AtomicFile::create(dir / "big");
    ASSERT_TRUE(file);
    for (int i = 0; i < 50; ++i) {
        std::string chunk(static_cast<std::size_t>(i) * 17'000 + 1,
                          static_cast<char>('a' + i % 26));
        expected += chunk;
        ASSERT_TRUE(file->write(chunk));
        if (i % 7 == 0) {
            ASSERT_TRUE(file->flush_in_background());
        }
    }
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_text(dir / "big"), expected);
}

TEST(AtomicFile, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
    TempDir dir;
    write_text(dir / "elsewhere.txt", "precious");
    write_text(dir / "target.txt", "old");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "target.txt.tmp");
    auto file = AtomicFile::create(dir / "target.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_text(dir / "elsewhere.txt"), "precious");
    EXPECT_EQ(read_text(dir / "target.txt"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "target.txt"));

    // The same for a hard link's copy fallback and a plain new file.
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "copy.txt");
    ASSERT_TRUE(copy_to_new_file(dir / "target.txt", dir / "copy.txt"));
    EXPECT_EQ(read_text(dir / "elsewhere.txt"), "precious");
    EXPECT_EQ(read_text(dir / "copy.txt"), "new");
}

TEST(FileOpenRead, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    for (const std::filesystem::path& path :
         {dir / "pipe", std::filesystem::path("/dev/null"), dir.path()}) {
        auto file = File::open_read(path);
        ASSERT_FALSE(file) << path;
        EXPECT_EQ(file.error().message(), path.string() + " is not a regular file");
    }
}

TEST(ReadFile, ReturnsContentAndRefusesFilesAboveTheLimit) {
    TempDir dir;
    write_text(dir / "f", "0123456789");
    EXPECT_EQ(read_file(dir / "f"), "0123456789");
    EXPECT_EQ(read_file(dir / "f", 10), "0123456789");
    EXPECT_FALSE(read_file(dir / "f", 9));
    auto missing = read_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), test::missing_file_text());
}

// Writes at offsets land there, in any order, over what stood there or past the end (the gap
// reads as zeros), and a copy from a source that ends early fails.
TEST(FileWriteAt, PutsBytesAtTheirOffsetsInAnyOrder) {
    TempDir dir;
    write_text(dir / "source", "0123456789");
    auto source = File::open_read(dir / "source");
    ASSERT_TRUE(source);
    ASSERT_TRUE(File::create(dir / "part"));
    auto part = File::open_append(dir / "part");
    ASSERT_TRUE(part);
    auto bytes = [](std::string_view text) { return std::as_bytes(std::span(text)); };
    ASSERT_TRUE(part->write_at(6, bytes("gh")));
    ASSERT_TRUE(part->copy_at(*source, 2, 3, 0)); // "234"
    ASSERT_TRUE(part->write_at(1, bytes("X")));
    ASSERT_TRUE(part->copy_at(*source, 8, 2, 10)); // "89" after a gap
    EXPECT_EQ(read_text(dir / "part"), std::string("2X4\0\0\0gh\0\089", 12));
    EXPECT_FALSE(part->copy_at(*source, 8, 5, 0));
}

TEST(MappedFile, ShowsTheWholeFile) {
    TempDir dir;
    write_text(dir / "data", "mapped bytes");
    write_text(dir / "empty", "");
    auto mapped = MappedFile::open(dir / "data");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(std::string(mapped->bytes().begin(), mapped->bytes().end()), "mapped bytes");
    auto empty = MappedFile::open(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes().empty());
    EXPECT_FALSE(MappedFile::open(dir / "missing"));
}

TEST(CheckFreeSpace, NamesTheFolderAndBothSizesWhenTheSpaceIsShort) {
    TempDir dir;
    EXPECT_TRUE(check_free_space(dir.path(), 4096));
    auto refused = check_free_space(dir.path(), std::uint64_t{5} << 50);
    ASSERT_FALSE(refused);
    std::string text = refused.error().message();
    EXPECT_TRUE(text.starts_with("Not enough free space in " + dir.path().string() +
                                 ": 5368709120.0 MB needed, "))
        << text;
    EXPECT_TRUE(text.ends_with(" MB free. Free some space on that drive and start again; nothing "
                               "was changed."))
        << text;
}

TEST(DeferredRemovals, RemoveOnlyTheFileTheNameHeldWhenAsked) {
    TempDir dir;
    write_text(dir / "backup", "old archive");
    write_text(dir / "other", "kept");
    write_text(dir / "renamed", "put back");
    std::vector<std::string> done;
    auto tell = [&](const char* name) {
        return [&done, name](const std::error_code& code) {
            done.push_back(std::string(name) + (code ? " failed" : " removed"));
        };
    };
    DeferredRemovals removals;
    removals.add(dir / "backup", tell("backup"));
    removals.add(dir / "other", tell("other"));
    removals.add(dir / "never there", tell("never there"));
    // Another file takes the first name meanwhile (here: a file put back over it by rename).
    std::filesystem::rename(dir / "renamed", dir / "backup");
    std::filesystem::remove(dir / "other");
    write_text(dir / "other", "a new file of the same name");
    removals.run();
    EXPECT_EQ(read_text(dir / "backup"), "put back");
    EXPECT_EQ(read_text(dir / "other"), "a new file of the same name");
    EXPECT_TRUE(done.empty());

    removals.add(dir / "backup", tell("backup"));
    removals.run();
    EXPECT_FALSE(std::filesystem::exists(dir / "backup"));
    EXPECT_EQ(done, std::vector<std::string>{"backup removed"});
}

TEST(HardLinkOrCopy, GivesTheSameContent) {
    TempDir dir;
    write_text(dir / "a", "content");
    ASSERT_TRUE(hard_link_or_copy(dir / "a", dir / "b"));
    EXPECT_EQ(read_text(dir / "b"), "content");
}

} // namespace
} // namespace qv::platform
