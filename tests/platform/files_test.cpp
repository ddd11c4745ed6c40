/*
 * Checks the file operations against real files: each test builds its own temporary folder, runs
 * an operation on it and reads the disk back. AtomicFile is taken through create, write and
 * commit, where the target may change only at the commit and the temporary must be gone however
 * the attempt ends. The later tests turn on identity and links: a stamp tells a file from another
 * that took its name, deferred removals delete only the file they were given, and a folder link
 * below the root is never followed for writing or deleting. Refusals are mostly checked by their
 * exact message or error code, since callers and players see those.
 */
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

    // Names the temporary explicitly; without the second argument it is the target's name with
    // ".tmp" added, which the tests below rely on.
    auto file = AtomicFile::create(target, dir / "Quorvane.exe.tmp");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new content"));
    // The write has succeeded, yet a reader of the target still sees the old content: only the
    // rename in commit() may switch it.
    EXPECT_EQ(read_text(target), "old");
    ASSERT_TRUE(file->commit());

    EXPECT_EQ(read_text(target), "new content");
    EXPECT_FALSE(std::filesystem::exists(dir / "Quorvane.exe.tmp"));
    // The rename puts a different file at the name, so the mode survives only if it is carried
    // over from the old target. The mask 07777 drops the file type bits that st_mode also holds,
    // leaving 0755 to compare.
    struct stat info {};
    ::stat(target.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(AtomicFile, WithoutCommitLeavesTheTargetAndRemovesTheTemporaryFile) {
    TempDir dir;
    auto target = dir / "state.json";
    write_text(target, "keep me");
    {
        // The handle lives in this inner block so that its destructor runs before the checks
        // below; leaving the block without commit() is what gives the write up.
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write(std::string(1 << 20, 'x'))); // past the buffer: really on disk
        EXPECT_TRUE(std::filesystem::exists(dir / "state.json.tmp"));
    }
    EXPECT_EQ(read_text(target), "keep me");
    EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

// A complete copy left beside the target would only wait to be taken for it.
TEST(AtomicFile, FailedRenameRemovesTheCompleteTemporaryFile) {
    TempDir dir;
    auto target = dir / "occupied";
    std::filesystem::create_directories(target / "inside"); // a non-empty folder cannot be replaced
    // Even with Leftover::Keep the temporary must go once the rename has failed. The handle is
    // still alive at the checks below, so the removal has to happen within commit() and cannot be
    // left to the destructor.
    auto file = AtomicFile::create(target, dir / "occupied.tmp", AtomicFile::Leftover::Keep);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("data"));
    EXPECT_FALSE(file->commit());
    EXPECT_FALSE(std::filesystem::exists(dir / "occupied.tmp"));
    EXPECT_TRUE(std::filesystem::exists(target / "inside"));
}

// Background flushes run beside the writes that follow them, never in their way.
TEST(AtomicFile, LargeWritesArriveInOrderWhileFlushesRunBeside) {
    TempDir dir;
    std::string expected;
    auto file = AtomicFile::create(dir / "big");
    ASSERT_TRUE(file);
    for (int i = 0; i < 50; ++i) {
        // Sizes grow from 1 byte (i = 0) to 833001 (i = 49), so chunks end at uneven places
        // relative to any buffer. Neighbouring chunks have different letters, so a swapped, lost
        // or repeated piece shows in the final comparison.
        std::string chunk(static_cast<std::size_t>(i) * 17'000 + 1,
                          static_cast<char>('a' + i % 26));
        expected += chunk;
        ASSERT_TRUE(file->write(chunk));
        // Flushes after chunks 0, 7, 14 and so on up to 49: the first with one byte written, the
        // last directly before the commit, which must cope with a flush just started.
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
    // The link stands at the default temporary name. Opening that name and truncating it would
    // empty elsewhere.txt, so create() has to put a new file there instead.
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "target.txt.tmp");
    auto file = AtomicFile::create(dir / "target.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_text(dir / "elsewhere.txt"), "precious");
    EXPECT_EQ(read_text(dir / "target.txt"), "new");
    // Had the link itself been renamed over the target, reading and writing target.txt would from
    // then on reach elsewhere.txt.
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "target.txt"));

    // The same for a hard link's copy fallback and a plain new file.
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "copy.txt");
    // The destination is a link here. Reading "new" from copy.txt while elsewhere.txt stays
    // "precious" is possible only if the link was replaced and not followed.
    ASSERT_TRUE(copy_to_new_file(dir / "target.txt", dir / "copy.txt"));
    EXPECT_EQ(read_text(dir / "elsewhere.txt"), "precious");
    EXPECT_EQ(read_text(dir / "copy.txt"), "new");
}

TEST(FileOpenRead, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    // A plain open of a pipe for reading blocks until some process opens it for writing. None does
    // here, so an open that waits would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    for (const std::filesystem::path& path :
         {dir / "pipe", std::filesystem::path("/dev/null"), dir.path()}) {
        auto file = File::open_read(path);
        ASSERT_FALSE(file) << path;
        EXPECT_EQ(file.error().message(), path.string() + " is not a regular file");
    }
}

// The stamp taken by name is the one of the open file, follows a replacement, and is refused
// for what is not a regular file.
TEST(StampOfFile, IsTheOpenFilesStampAndRefusesOtherThings) {
    TempDir dir;
    write_text(dir / "data", "12345");
    auto by_name = stamp_of_file(dir / "data");
    ASSERT_TRUE(by_name) << by_name.error().message();
    auto opened = File::open_read(dir / "data");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*by_name, *opened->stamp());
    EXPECT_EQ(by_name->size, 5u);

    // Written while "data" still exists, so the two cannot share a file id; removing "data" first
    // could let the file system hand its number out again.
    write_text(dir / "other", "123456");
    std::filesystem::rename(dir / "other", dir / "data");
    auto replaced = stamp_of_file(dir / "data");
    ASSERT_TRUE(replaced);
    EXPECT_NE(replaced->file_id, by_name->file_id);
    EXPECT_EQ(replaced->size, 6u);

    EXPECT_FALSE(stamp_of_file(dir.path()));
    EXPECT_FALSE(stamp_of_file(dir / "missing"));
}

TEST(ReadFile, ReturnsContentAndRefusesFilesAboveTheLimit) {
    TempDir dir;
    write_text(dir / "f", "0123456789");
    EXPECT_EQ(read_file(dir / "f"), "0123456789");
    // The limit is inclusive: 10 bytes pass with a limit of 10 and are refused with 9.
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
    // Makes an empty file and closes it at once, as open_append() is then given a file that
    // exists.
    ASSERT_TRUE(File::create(dir / "part"));
    // The handle must honour the offsets in spite of its name: on Linux, pwrite() to a descriptor
    // opened with O_APPEND ignores the offset and adds at the end.
    auto part = File::open_append(dir / "part");
    ASSERT_TRUE(part);
    auto bytes = [](std::string_view text) { return std::as_bytes(std::span(text)); };
    ASSERT_TRUE(part->write_at(6, bytes("gh")));
    // The arguments are source offset, length and offset in the destination. After this call the
    // file holds "234", three zeros and "gh"; the next write turns the "3" into "X".
    ASSERT_TRUE(part->copy_at(*source, 2, 3, 0)); // "234"
    ASSERT_TRUE(part->write_at(1, bytes("X")));
    ASSERT_TRUE(part->copy_at(*source, 8, 2, 10)); // "89" after a gap
    // The length 12 is given because the zeros would otherwise end the string early. They stand at
    // 3 to 5, never written, and at 8 and 9, between the end of "gh" and the copy at 10.
    EXPECT_EQ(read_text(dir / "part"), std::string("2X4\0\0\0gh\0\089", 12));
    // Only 2 of the 5 bytes asked for exist from offset 8 of the 10-byte source; a short copy has
    // to be an error, not a partial success.
    EXPECT_FALSE(part->copy_at(*source, 8, 5, 0));
}

TEST(CheckFreeSpace, NamesTheFolderAndBothSizesWhenTheSpaceIsShort) {
    TempDir dir;
    EXPECT_TRUE(check_free_space(dir.path(), 4096));
    // 5 * 2^50 bytes divided by 2^20 is 5 * 2^30, the 5368709120.0 MB of the message. The free
    // amount differs between machines, so only the text on both sides of it is compared.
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
        // `name` is captured by value because it is a parameter of the outer lambda and gone when
        // run() makes the call; `done` is captured by reference and outlives `removals`.
        return [&done, name](const std::error_code& code) {
            done.push_back(std::string(name) + (code ? " failed" : " removed"));
        };
    };
    DeferredRemovals removals;
    removals.add(dir.path(), dir / "backup", tell("backup"));
    removals.add(dir.path(), dir / "other", tell("other"));
    removals.add(dir.path(), dir / "never there", tell("never there"));
    // Another file takes the first name meanwhile (here: a file put back over it by rename).
    std::filesystem::rename(dir / "renamed", dir / "backup");
    // Deleting and writing anew may give the new file the inode number just freed, so this case is
    // harder than the rename above: the number alone may not tell the two files apart.
    std::filesystem::remove(dir / "other");
    write_text(dir / "other", "a new file of the same name");
    removals.run();
    EXPECT_EQ(read_text(dir / "backup"), "put back");
    EXPECT_EQ(read_text(dir / "other"), "a new file of the same name");
    // Neither a replaced file nor one that was missing when added is reported: the callback tells
    // of a removal that was tried, not of an entry that was skipped.
    EXPECT_TRUE(done.empty());

    // The same object takes entries again after a run. This time the name still holds the file
    // that was added, so it is removed and reported once.
    removals.add(dir.path(), dir / "backup", tell("backup"));
    removals.run();
    EXPECT_FALSE(std::filesystem::exists(dir / "backup"));
    EXPECT_EQ(done, std::vector<std::string>{"backup removed"});
}

// A game folder whose folder "linked" leads to the player's folder outside it.
struct LinkedGame {
    TempDir game;
    TempDir outside;
    LinkedGame() {
        std::filesystem::create_directories(game / "real/deeper");
        std::filesystem::create_directory_symlink(outside.path(), game / "linked");
        std::filesystem::create_directory_symlink(outside.path(), game / "real/linked");
        // Leads to a name that does not exist, so a check that asks whether the folder exists,
        // following the link, would take it for a missing folder and let the write pass.
        std::filesystem::create_directory_symlink(game / "nowhere", game / "dangling");
        write_text(outside / "mine.txt", "the player's");
        write_text(game / "real/file.txt", "the game's");
    }
};

TEST(RefuseLinkedFolders, RefusesAFolderLinkBelowTheRootAndNothingElse) {
    LinkedGame linked;
    const std::filesystem::path& game = linked.game.path();
    // Only the folders above the last name count: "linked" passes as the last name, while
    // "linked/mine.txt" is refused and the error names "linked". Folders that do not exist yet are
    // no reason to refuse.
    struct Case {
        const char* path;
        const char* link; // nullptr: allowed
    } cases[] = {
        {"real/file.txt", nullptr},
        {"real/deeper/new.txt", nullptr},
        {"missing/folders/new.txt", nullptr},
        {"top.txt", nullptr},
        {"linked", nullptr},              // the link itself is replaced or removed, never followed
        {"real/file.txt/below", nullptr}, // no folder: the write fails on its own
        {"linked/mine.txt", "linked"},
        {"linked/new/deeper.txt", "linked"},
        {"real/linked/mine.txt", "real/linked"},
        {"dangling/new.txt", "dangling"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto checked = refuse_linked_folders(game, game / c.path);
        if (c.link == nullptr) {
            EXPECT_TRUE(checked) << checked.error().message();
            // The checks below need a link: joining a null pointer to a path is undefined.
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(),
                  linked_folder_error(game / c.link, game / c.path).message());
    }
    // The table compares against linked_folder_error() itself and would not notice a changed
    // wording, so the full sentence is spelled out once here.
    EXPECT_EQ(linked_folder_error(game / "BGM", game / "BGM/a.mp3").message(),
              (game / "BGM").string() +
                  " is a link to another folder (a symbolic link or junction): nothing is written "
                  "or deleted through it, so " +
                  (game / "BGM/a.mp3").string() +
                  " was left as it is. Put an ordinary folder holding the same files in its place "
                  "and start again.");
    EXPECT_FALSE(refuse_linked_folders(game / "real", game / "other/x.txt"))
        << "not below the root";

    // The root itself may be reached through a link: only what lies below it is examined.
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(game, elsewhere / "game");
    EXPECT_TRUE(refuse_linked_folders(elsewhere / "game", elsewhere / "game/real/file.txt"));
    EXPECT_FALSE(refuse_linked_folders(elsewhere / "game", elsewhere / "game/linked/mine.txt"));
}

TEST(RemoveBelow, RemovesWhatStandsThereButNeverThroughALink) {
    LinkedGame linked;
    const std::filesystem::path& game = linked.game.path();
    std::filesystem::create_directories(game / "real/empty");
    std::error_code code;
    // The result says whether something was removed and `code` whether it failed. Callers need
    // both: false with a clear code means nothing was there, false with a code set means it is
    // still there.
    EXPECT_TRUE(remove_below(game, game / "real/file.txt", code));
    EXPECT_FALSE(code);
    EXPECT_FALSE(std::filesystem::exists(game / "real/file.txt"));
    EXPECT_TRUE(remove_below(game, game / "real/empty", code)) << code.message();
    EXPECT_FALSE(std::filesystem::exists(game / "real/empty"));
    EXPECT_FALSE(remove_below(game, game / "real/deeper/never.txt", code));
    EXPECT_FALSE(code) << "nothing there is no error";
    EXPECT_FALSE(remove_below(game, game / "missing/never.txt", code));
    EXPECT_FALSE(code);
    EXPECT_FALSE(remove_below(game, game / "real", code)) << "a folder that is not empty";
    EXPECT_TRUE(code);

    // A refused link is reported as the system's error for too many links, so callers can tell it
    // from a folder that is not empty.
    EXPECT_FALSE(remove_below(game, game / "linked/mine.txt", code));
    EXPECT_EQ(code, std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(remove_below(game, game / "real/linked/mine.txt", code));
    EXPECT_EQ(code, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_text(linked.outside / "mine.txt"), "the player's");
    // A link at the name goes itself; what it leads to stays.
    EXPECT_TRUE(remove_below(game, game / "linked", code));
    // symlink_status() looks at the name itself, so a link that was left behind would be seen
    // whatever it leads to.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(game / "linked")));
    EXPECT_EQ(read_text(linked.outside / "mine.txt"), "the player's");
}

// A folder moved outside while the game ran, with a link left in its place: the removal at exit
// does not follow the link to the file, though it is the very one added.
TEST(DeferredRemovals, NeverRemoveThroughAFolderThatBecameALink) {
    TempDir game;
    TempDir outside;
    write_text(game / "BGM/theme.mp3.old", "the replaced theme");
    std::vector<std::error_code> done;
    DeferredRemovals removals;
    removals.add(game.path(), game / "BGM/theme.mp3.old",
                 [&](const std::error_code& code) { done.push_back(code); });
    // The move keeps the file's identity, so a check of identity alone would find the right file
    // through the link and delete it. A rename works only within one file system, which both
    // temporary folders must share.
    std::filesystem::rename(game / "BGM", outside / "BGM");
    std::filesystem::create_directory_symlink(outside / "BGM", game / "BGM");
    removals.run();
    EXPECT_EQ(read_text(outside / "BGM/theme.mp3.old"), "the replaced theme");
    // Unlike a name taken by another file, which is skipped silently, this refusal reaches the
    // callback.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], std::errc::too_many_symbolic_link_levels);
}

TEST(HardLinkOrCopy, GivesTheSameContent) {
    TempDir dir;
    write_text(dir / "a", "content");
    // Passes whether a link or a copy was made; only the content is promised to the caller.
    ASSERT_TRUE(hard_link_or_copy(dir / "a", dir / "b"));
    EXPECT_EQ(read_text(dir / "b"), "content");
}

} // namespace
} // namespace qv::platform
