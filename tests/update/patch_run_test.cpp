/*
 * Runs lists of file, archive and deletion entries through apply_patches in a temporary game
 * folder and checks the files, the saved ID, the statuses and the log. Content is published first,
 * since the entry helpers take hash and size from what was published; the entries are then made
 * pending and the run started. State is shared across the runs of one test: the patcher, the
 * recorded progress and the game folder carry over. Expected archives come mostly from applying
 * the same patches one by one to a copy, then comparing bytes. The last test checks the grouping
 * of entries without touching a disk.
 */
#include "base/hex.hpp"
#include "grf/apply.hpp"
#include "hashing/blake3_tree.hpp"
#include "hashing/file_hash.hpp"
#include "support/fake_http_client.hpp"
#include "support/grf_builder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/patch_run.hpp"
#include "update/patch_steps.hpp"
#include "update/prefetch.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

namespace qv::update {
namespace {

// Views the string's bytes where they are and gives the hash as hex text, the form in which
// entries and manifests carry it.
std::string blake3_of(const std::string& text) {
    return hashing::blake3_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class ApplyPatches : public ::testing::Test {
protected:
    // Snapshots also arrive when just the progress moves, so a status is recorded only when it
    // differs from the last one; otherwise the exact lists expected below would be full of
    // repeats. The fractions are recorded unfiltered, so a step backwards would show.
    ApplyPatches() {
        m_patcher = make_shared_value(make_patcher(
            config::PatcherConfig{.game_exe = "Quorvane.exe", .game_dir = m_dir.path()}));
        m_progress.observe([this](const ProgressSnapshot& snapshot) {
            std::string last = m_statuses.empty() ? std::string() : m_statuses.back();
            if (snapshot.status != last)
                m_statuses.push_back(snapshot.status); // every status shown, in order
            m_fractions.push_back(snapshot.progress);
        });
    }

    // The handler keeps its own copy of the content, and m_files keeps another for the entry
    // helpers. A test that registers a different handler for the same URL later changes what is
    // served but not the hash and size that entries promise.
    void publish(const std::string& name, const std::string& content) {
        m_files[name] = content;
        m_client.on(url(name), [content](const net::Request& request) {
            return test::file_reply(request, content);
        });
    }

    static std::string url(const std::string& name) { return "https://files.test/files/" + name; }

    // `path` is the place in the game folder and `name` the file on the server; the two need not
    // match. The name must have been published, or m_files.at() throws. Tests that need a broken
    // entry overwrite the hash afterwards.
    protocol::PatchEntry file_entry(std::uint32_t id, const std::string& path,
                                    const std::string& name) {
        const std::string& content = m_files.at(name);
        return protocol::PatchEntry{protocol::FilePatch{
            id, path, url(name), blake3_of(content), content.size(), std::nullopt, {}}};
    }

    // Replaces the list and the manifest together. Leaving the manifest out clears the one from an
    // earlier run of the same test, so its hashes are not checked again. The ID applied so far is
    // left alone.
    void pending(std::vector<protocol::PatchEntry> entries, protocol::Manifest manifest = {}) {
        m_patcher->with([&](Patcher& patcher) {
            patcher.pending_patches = std::move(entries);
            patcher.manifest = std::move(manifest);
        });
    }

    // The target is fixed to data.grf; tests with other archives build their entries themselves.
    // As with file_entry, the name has to be published first.
    protocol::PatchEntry grf_entry(std::uint32_t id, const std::string& name) {
        const std::string& content = m_files.at(name);
        return protocol::PatchEntry{protocol::GrfPatch{
            id, "data.grf", url(name), blake3_of(content), content.size(), std::nullopt}};
    }

    // Reads the state file and not the patcher in memory, because the file is what the next start
    // of the program goes by. The tests expect 0 where no entry was applied.
    std::uint32_t saved_id() const {
        return protocol::load_state(m_dir.path()).last_applied_patch_id;
    }

    test::TempDir m_dir;
    test::FakeHttpClient m_client;
    // Must stay below m_dir, whose path its initialiser needs.
    hashing::FileHasher m_hasher{m_dir.path()};
    std::map<std::string, std::string> m_files;
    SharedPtr<Patcher> m_patcher;
    UpdateProgress m_progress;
    // Grows over all runs of a test, so a test that compares the whole list has to do so before it
    // starts another run.
    std::vector<std::string> m_statuses;
    std::vector<float> m_fractions; // every progress shown, in order
};

TEST_F(ApplyPatches, AKeptPartThatSpoilsTheFileIsDroppedAndTheFileDownloadedAgain) {
    std::string content(5000, 'n');
    publish("new.bin", content);
    // The kept part has 2000 wrong bytes. Resuming adds the remaining 3000 correct ones, which
    // makes a file of the full 5000 bytes whose hash is still wrong; that is when the part is
    // dropped and the file fetched from its beginning.
    test::write_text(m_dir / "data/new.bin.download", std::string(2000, 'x')); // a stale part
    pending({file_entry(1, "data/new.bin", "new.bin")});
    test::LogCapture capture;
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "data/new.bin"), content);
    EXPECT_TRUE(capture.contains((m_dir / "data" / "new.bin.download").string() +
                                 " does not match after resuming; downloading it again"));
    // The dropped part does not take the bar back: it waits until the new download passes it.
    EXPECT_TRUE(std::ranges::is_sorted(m_fractions));
    EXPECT_EQ(m_fractions.back(), 1.0f);
}

// A server whose compressed form of a file is not the file (a precompressed copy beside it that
// is damaged or stale) costs one more download, of the file as it is.
TEST_F(ApplyPatches, AFileWhoseCompressedFormDoesNotMatchIsDownloadedAgainAsItIs) {
    std::string content(5000, 'n');
    publish("new.bin", content);
    std::vector<std::string> asked; // the Accept-Encoding of each request
    // Takes the place of the handler from publish(). A request that accepts gzip gets 5000 other
    // bytes marked as gzip, and one that does not gets the real file, so the result shows which
    // answer was kept.
    m_client.on(url("new.bin"), [&](const net::Request& request) {
        std::string accepted = test::header_value(request, "Accept-Encoding");
        asked.push_back(accepted);
        if (accepted.find("gzip") == std::string::npos)
            return test::file_reply(request, content);
        test::FakeReply stale(200, std::string(5000, 's'));
        stale.content_encoding = "gzip";
        return stale;
    });
    pending({file_entry(1, "data/new.bin", "new.bin")});
    test::LogCapture capture;
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "data/new.bin"), content);
    // Exactly two requests: the second asks for "identity", so the server may not compress again.
    // Repeating the first request would bring the same stale copy.
    EXPECT_EQ(asked, (std::vector<std::string>{"gzip", "identity"}));
    EXPECT_TRUE(capture.contains((m_dir / "data" / "new.bin.download").string() + " from " +
                                 url("new.bin") +
                                 " does not match as it came compressed; downloading it again "
                                 "uncompressed"));
}

TEST_F(ApplyPatches, AFolderADeletionLeavesEmptyGoesWithIt) {
    test::write_text(m_dir / "old/skins/only.txt", "last file of two folders");
    test::write_text(m_dir / "kept/a.txt", "removed");
    test::write_text(m_dir / "kept/b.txt", "still here");
    test::write_text(m_dir / "top.txt", "a file of the game folder itself");
    // The first deletion empties "skins", and removing that in turn empties "old". The second
    // leaves b.txt behind, so its folder has to stay.
    pending({protocol::PatchEntry{protocol::DeleteFile{1, "old/skins/only.txt"}},
             protocol::PatchEntry{protocol::DeleteFile{2, "kept/a.txt"}},
             protocol::PatchEntry{protocol::DeleteFile{3, "top.txt"}}});
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(std::filesystem::exists(m_dir / "old")) << "both emptied folders are gone";
    EXPECT_EQ(test::read_text(m_dir / "kept/b.txt"), "still here");
    EXPECT_TRUE(std::filesystem::exists(m_dir.path())) << "never the game folder";
}

// Even a link to a folder of the game folder itself is not deleted through: the link, the folder
// and its file stay, and the run stops there.
TEST_F(ApplyPatches, AFolderLinkADeletionEmptiesIsLeftAlone) {
    std::filesystem::create_directories(m_dir / "elsewhere");
    std::error_code code;
    std::filesystem::create_directory_symlink(m_dir / "elsewhere", m_dir / "linked", code);
    // Creating a link may be refused, for example on Windows without the needed right. That says
    // nothing about the patcher, so the test is skipped and not failed.
    if (code)
        GTEST_SKIP() << "no folder links here: " << code.message();
    test::write_text(m_dir / "elsewhere/x.txt", "reached through the link");
    pending({protocol::PatchEntry{protocol::DeleteFile{1, "linked/x.txt"}}});
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    // The file does lie inside the game folder, only reached through a link. The refusal depends
    // on the link alone and not on where it leads.
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::filesystem::is_symlink(m_dir / "linked"));
    EXPECT_EQ(test::read_text(m_dir / "elsewhere/x.txt"), "reached through the link");
}

// Every file below a folder, name by name, with its content.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        // Relative names with forward slashes make the keys the same on each platform, so a test
        // can write them as plain text.
        std::string name = item.path().lexically_relative(folder).generic_string();
        // Folders are listed too, with a fixed text as their content. A comparison therefore also
        // notices a folder that was added or removed, even an empty one.
        contents[name] = item.is_regular_file() ? test::read_text(item.path()) : "(folder)";
    }
    return contents;
}

// A folder of the game folder that is a link to the player's files elsewhere: no entry writes,
// replaces or deletes anything through it (not the file, nor its download, an archive's patch,
// temporary file or backup), and the run fails naming the link and the file.
TEST_F(ApplyPatches, NothingIsWrittenOrDeletedThroughAFolderLink) {
    test::TempDir outside;
    test::TestArchive archive{.entries = {{.name = "data\\a.txt", .content = "old a"}}};
    // Clears the folder and fills it again. Called before each case, so that damage done in one
    // case cannot make the next one fail as well, and it returns the contents as the state to
    // compare with.
    auto player_files = [&] {
        for (const auto& item : std::filesystem::directory_iterator(outside.path()))
            std::filesystem::remove_all(item.path());
        test::write_text(outside / "theme.mp3", "the player's own theme");
        test::write_text(outside / "old.mp3", "the player's own old theme");
        test::write_text(outside / "music.grf", archive.bytes());
        return folder_contents(outside.path());
    };
    const std::map<std::string, std::string> before = player_files();
    std::filesystem::create_directories(m_dir / "sound");
    std::error_code code;
    std::filesystem::create_directory_symlink(outside.path(), m_dir / "BGM", code);
    std::filesystem::create_directory_symlink(outside.path(), m_dir / "sound/BGM", code);
    if (code)
        GTEST_SKIP() << "no folder links here: " << code.message();
    publish("theme.mp3", "the release's theme");
    publish("music.grf.patch", test::patch_json({{"data\\a.txt", "new a", 1}}, {}));
    const std::string& grf_patch = m_files.at("music.grf.patch");
    // Needed because grf_entry() always targets data.grf, while here the archive has to lie behind
    // the link.
    auto grf = [&](const std::string& target) {
        return protocol::PatchEntry{protocol::GrfPatch{1, target, url("music.grf.patch"),
                                                       blake3_of(grf_patch), grf_patch.size(),
                                                       std::nullopt}};
    };
    // `link` is the folder the error must name as the link, and `path` the file it must name as
    // left alone. For "sound/BGM/theme.mp3" the link is one level down, so checking only the first
    // folder of a path would miss it.
    struct Case {
        const char* name;
        protocol::PatchEntry entry;
        const char* link;
        const char* path;
    } cases[] = {
        {"a file replaced", file_entry(1, "BGM/theme.mp3", "theme.mp3"), "BGM", "BGM/theme.mp3"},
        {"a new file", file_entry(1, "BGM/new.mp3", "theme.mp3"), "BGM", "BGM/new.mp3"},
        {"a file in a link deeper down", file_entry(1, "sound/BGM/theme.mp3", "theme.mp3"),
         "sound/BGM", "sound/BGM/theme.mp3"},
        {"a deletion", protocol::PatchEntry{protocol::DeleteFile{1, "BGM/old.mp3"}}, "BGM",
         "BGM/old.mp3"},
        {"an archive", grf("BGM/music.grf"), "BGM", "BGM/music.grf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player_files();
        pending({c.entry});
        auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
        // Compared before the result is looked at, so a file written outside is reported even if
        // the run claims success. The listing would also show a leftover download, temporary file
        // or backup.
        EXPECT_EQ(folder_contents(outside.path()), before);
        EXPECT_EQ(saved_id(), 0u);
        ASSERT_FALSE(result);
        // The message prints paths in the platform's own form; make_preferred() turns the slashes
        // of the case into backslashes on Windows so that the texts can be equal.
        EXPECT_EQ(result.error().message(),
                  (m_dir / std::filesystem::path(c.link).make_preferred()).string() +
                      " is a link to another folder (a symbolic link or junction): nothing is "
                      "written or deleted through it, so " +
                      (m_dir / std::filesystem::path(c.path).make_preferred()).string() +
                      " was left as it is. Put an ordinary folder holding the same files in its "
                      "place and start again.");
    }
}

// A folder made a link while the run goes on (here: while the large file before downloads
// alone) is found again before its file downloads there.
TEST_F(ApplyPatches, AFolderThatBecomesALinkDuringTheRunIsNotDownloadedInto) {
    test::TempDir outside;
    test::write_text(m_dir / "BGM/theme.mp3", "the old theme");
    // One byte over the size up to which files download side by side. The file therefore downloads
    // by itself, and the second entry's download has not begun when the folder is swapped.
    std::string large(k_side_by_side_size + 1, 'l');
    publish("theme.mp3", "the release's theme");
    std::error_code linked;
    // The swap happens inside the request for the first file, that is, after the run has started.
    // A check of the folders made just once at the beginning would have seen an ordinary folder.
    m_client.on(url("large.bin"), [&](const net::Request& request) {
        std::filesystem::rename(m_dir / "BGM", outside / "BGM");
        std::filesystem::create_directory_symlink(outside / "BGM", m_dir / "BGM", linked);
        return test::file_reply(request, large);
    });
    pending(
        {protocol::PatchEntry{protocol::FilePatch{
             1, "large.bin", url("large.bin"), blake3_of(large), large.size(), std::nullopt, {}}},
         file_entry(2, "BGM/theme.mp3", "theme.mp3")});
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    // The link is made during the run, so whether it could be made is known only now.
    if (linked)
        GTEST_SKIP() << "no folder links here: " << linked.message();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(
        (m_dir / "BGM").string() + " is a link to another folder (a symbolic link or junction)"))
        << result.error().message();
    // The folder that was moved out holds the old theme and nothing else: neither the new file nor
    // a started download reached it.
    EXPECT_EQ(folder_contents(outside.path()),
              (std::map<std::string, std::string>{{"BGM", "(folder)"},
                                                  {"BGM/theme.mp3", "the old theme"}}));
    // The large file before the link was applied and its ID saved; entry 2 is where the run
    // stopped.
    EXPECT_EQ(saved_id(), 1u);
}

TEST_F(ApplyPatches, AppliesFileGrfAndDeleteEntriesInOrder) {
    test::TestArchive archive{.entries = {{.name = "data\\a.txt", .content = "old a"},
                                          {.name = "data\\b.txt", .content = "old b"}}};
    test::write_text(m_dir / "data.grf", archive.bytes());
    test::write_text(m_dir / "data/keep.txt", "old keep");
    test::write_text(m_dir / "old.txt", "obsolete");
    publish("keep.txt", "new keep");
    publish("data.grf.patch", test::patch_json({{"data\\a.txt", "new a", 1}}, {"data\\b.txt"}));
    const std::string& grf_patch = m_files.at("data.grf.patch");

    protocol::Manifest manifest;
    // The run ends with a check of the files the manifest lists by hash. Without this line there
    // would be nothing for it to compare.
    manifest.file_hashes = {{"data/keep.txt", {blake3_of("new keep")}}};
    pending({file_entry(1, "data/keep.txt", "keep.txt"),
             protocol::PatchEntry{protocol::GrfPatch{2, "data.grf", url("data.grf.patch"),
                                                     blake3_of(grf_patch), grf_patch.size(),
                                                     std::nullopt}},
             protocol::PatchEntry{protocol::DeleteFile{3, "old.txt"}}},
            manifest);

    test::LogCapture capture;
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_TRUE(result) << result.error().message();
    // A file or archive entry shows two statuses, download and apply, and a deletion one. The
    // check of the files comes last and belongs to no entry, so it has no number.
    EXPECT_EQ(m_statuses, (std::vector<std::string>{
                              "Downloading file 1 of 3...", "Applying patch 1 of 3...",
                              "Downloading GRF patch 2 of 3...", "Applying patch 2 of 3...",
                              "Deleting file 3 of 3...", "Verifying files..."}));
    EXPECT_EQ(test::read_text(m_dir / "data/keep.txt"), "new keep");
    EXPECT_FALSE(std::filesystem::exists(m_dir / "old.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data.grf.patch"));
    auto rebuilt = test::parse_archive_bytes(test::read_text(m_dir / "data.grf"));
    // The patch replaced a.txt and deleted b.txt, so one of the two entries is left.
    ASSERT_EQ(rebuilt.entries.size(), 1u);
    EXPECT_EQ(rebuilt.entries[0].content, "new a");
    EXPECT_EQ(saved_id(), 3u);
    EXPECT_EQ(m_progress.snapshot().progress, 1.0f);
    EXPECT_EQ(m_progress.snapshot().current_file, "old.txt");
    for (const char* line : {"Patch ID 1 successfully applied, highest ID is now 1",
                             "Patch ID 3 successfully applied, highest ID is now 3",
                             "Progress: 100.0%", "All file hashes verified successfully"})
        EXPECT_TRUE(capture.contains(line)) << line;
}

TEST_F(ApplyPatches, AFailureKeepsTheIdsFinishedBeforeIt) {
    test::write_text(m_dir / "gone.txt", "x");
    test::write_text(m_dir / "data/keep.txt", "good old content");
    publish("bad.txt", "damaged download");
    protocol::PatchEntry bad = file_entry(6, "data/keep.txt", "bad.txt");
    // The server sends what was published, but the entry now promises another hash. The size still
    // fits, so it is the hash check that has to catch it.
    std::get<protocol::FilePatch>(bad.value).hash = blake3_of("what the manifest promised");
    pending({protocol::PatchEntry{protocol::DeleteFile{5, "gone.txt"}}, bad,
             protocol::PatchEntry{protocol::DeleteFile{7, "other.txt"}}});

    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_FALSE(result);
    // The error names the ".download" file: the hash is checked while the new content still lies
    // beside the old file, and a failure leaves the old one in place.
    EXPECT_EQ(result.error().message(),
              "File verification failed: " + (m_dir / "data" / "keep.txt.download").string());
    EXPECT_EQ(saved_id(), 5u);
    // The damaged download never replaced the good file.
    EXPECT_EQ(test::read_text(m_dir / "data/keep.txt"), "good old content");
    // The third entry was not started, and the run stopped before its final check; either would
    // have shown another status.
    EXPECT_EQ(m_statuses.back(), "Applying patch 2 of 3...");
}

TEST_F(ApplyPatches, HandlesEmptyRunsAndRepeatedIds) {
    // With no entries the final check still runs, which is how the game's files get verified when
    // there is nothing to patch.
    pending({});
    ASSERT_TRUE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    EXPECT_EQ(m_statuses, std::vector<std::string>{"Verifying files..."});

    test::LogCapture capture;
    // None of the three files exists, and a deletion with nothing to delete counts as done. The
    // IDs are 7, 7 and 2: the lower one at the end must not pull the saved ID back, so it stays 7.
    pending({protocol::PatchEntry{protocol::DeleteFile{7, "a.txt"}},
             protocol::PatchEntry{protocol::DeleteFile{7, "b.txt"}},
             protocol::PatchEntry{protocol::DeleteFile{2, "c.txt"}}});
    ASSERT_TRUE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    EXPECT_TRUE(
        capture.contains("File already deleted or does not exist: " + (m_dir / "a.txt").string()));
    EXPECT_TRUE(capture.contains("Patch ID 2 successfully applied, highest ID is now 7"));
    EXPECT_EQ(saved_id(), 7u);
}

TEST_F(ApplyPatches, AnIdIsSavedOnlyOnceEveryEntryWithItIsApplied) {
    test::write_text(m_dir / "a.txt", "old a");
    test::write_text(m_dir / "b.txt", "old b");
    publish("a.txt", "new a");
    publish("b.txt", "new b");
    // The second of the two entries with ID 7 gets a hash that its download cannot match, so the
    // run stops between entries that share an ID.
    protocol::PatchEntry bad = file_entry(7, "b.txt", "b.txt");
    std::get<protocol::FilePatch>(bad.value).hash = blake3_of("something else");
    pending({protocol::PatchEntry{protocol::DeleteFile{5, "gone.txt"}},
             file_entry(7, "a.txt", "a.txt"), bad});

    ASSERT_FALSE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    // The first entry with ID 7 was applied, although its ID is not saved. The next run gets it
    // again, which does no harm because the same file is simply put in place once more.
    EXPECT_EQ(test::read_text(m_dir / "a.txt"), "new a");
    // 7 is not saved: the next run applies both entries with id 7 again.
    EXPECT_EQ(saved_id(), 5u);

    pending({file_entry(7, "a.txt", "a.txt"), file_entry(7, "b.txt", "b.txt")});
    ASSERT_TRUE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    EXPECT_EQ(test::read_text(m_dir / "b.txt"), "new b");
    EXPECT_EQ(saved_id(), 7u);
}

#ifndef _WIN32
// The new content arrives in a separate download file with a mode of its own. Unless the old mode
// is carried over, the game could no longer be started after an update.
TEST_F(ApplyPatches, AReplacedFileKeepsItsMode) {
    test::write_text(m_dir / "Quorvane.exe", "old game");
    std::filesystem::permissions(m_dir / "Quorvane.exe", std::filesystem::perms(0755));
    publish("game", "new game");
    pending({file_entry(1, "Quorvane.exe", "game")});
    ASSERT_TRUE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    EXPECT_EQ(test::read_text(m_dir / "Quorvane.exe"), "new game");
    EXPECT_EQ(std::filesystem::status(m_dir / "Quorvane.exe").permissions(),
              std::filesystem::perms(0755));
}
#endif

TEST_F(ApplyPatches, AGrfPatchWithAWrongHashStaysOnDisk) {
    test::write_text(m_dir / "data.grf",
                     test::TestArchive{.entries = {{.name = "a", .content = "1"}}}.bytes());
    publish("p", test::patch_json({}, {}));
    // Size and URL are those of the published patch and only the hash is another one, so the
    // download itself completes and the check before applying fails.
    pending({protocol::PatchEntry{protocol::GrfPatch{4, "data.grf", url("p"), blake3_of("other"),
                                                     m_files.at("p").size(), std::nullopt}}});
    EXPECT_EQ(apply_patches(m_patcher, m_progress, m_client, m_hasher).error().message(),
              "Patch file verification failed: " + (m_dir / "data.grf.patch").string());
    // Unlike a patch that was applied, the refused one is left where it was downloaded.
    EXPECT_TRUE(std::filesystem::exists(m_dir / "data.grf.patch"));
    EXPECT_EQ(saved_id(), 0u);
}

TEST_F(ApplyPatches, AnArchivesPatchesMergeIntoOneRebuildThatTheFinalCheckDoesNotRead) {
    test::TestArchive archive{.entries = {{.name = "data\\a.txt", .content = "old a"},
                                          {.name = "data\\b.txt", .content = "old b"},
                                          {.name = "data\\kept.txt", .content = "untouched"}}};
    test::write_text(m_dir / "data.grf", archive.bytes());
    test::write_text(m_dir / "expected.grf", archive.bytes());
    // Followed through the three patches: a.txt becomes "a 1" and then "a 2"; b.txt is deleted by
    // p2 and comes back with p3; c.txt is added by p1 and deleted by p3. The merge must keep the
    // last word on each name, which leaves a.txt, b.txt and the untouched kept.txt.
    publish("p1", test::patch_json({{"data\\a.txt", "a 1", 1}, {"data\\c.txt", "c", 1}}, {}));
    publish("p2", test::patch_json({{"data\\a.txt", "a 2", 1}}, {"data\\b.txt"}));
    publish("p3", test::patch_json({{"data\\b.txt", "b again", 1}}, {"data\\c.txt"}));
    publish("notes.txt", "notes");
    // The reference result, made with one full rebuild per patch. The merged archive has to equal
    // it byte for byte, not just hold the same entries, because the manifest's hash covers the
    // whole archive.
    for (const char* name : {"p1", "p2", "p3"}) {
        test::write_text(m_dir / "patch.json", m_files.at(name));
        ASSERT_TRUE(grf::apply_grf_patch(m_dir / "expected.grf", m_dir / "patch.json"));
    }
    std::string expected = test::read_text(m_dir / "expected.grf");
    protocol::Manifest manifest;
    manifest.file_hashes = {{"data.grf", {blake3_of(expected)}},
                            {"notes.txt", {blake3_of("notes")}}};
    // The archive's patches have the IDs 2, 4 and 6, with a file and a deletion between them.
    // Neither touches data.grf, so they do not split the merge.
    pending({grf_entry(2, "p1"), file_entry(3, "notes.txt", "notes.txt"), grf_entry(4, "p2"),
             protocol::PatchEntry{protocol::DeleteFile{5, "gone.txt"}}, grf_entry(6, "p3")},
            manifest);

    std::vector<std::string> hashed;
    // The function passed in notes the name of each file the hasher actually reads and then hashes
    // it as usual. A hash the hasher already knows leaves no trace in the list.
    hashing::FileHasher counting(m_dir.path(), std::nullopt,
                                 [&](const std::filesystem::path& path, hashing::HashKind kind) {
                                     hashed.push_back(path.filename().string());
                                     return hashing::compute_hash(path, kind);
                                 });
    test::LogCapture capture;
    auto result = apply_patches(m_patcher, m_progress, m_client, counting);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "data.grf"), expected);
    auto messages = capture.messages();
    // One rebuild for three patches. Applying them one by one would log this line three times.
    EXPECT_EQ(
        std::ranges::count_if(
            messages, [](const std::string& m) { return m.starts_with("Building new GRF with"); }),
        1);
    EXPECT_EQ(saved_id(), 6u);
    EXPECT_TRUE(capture.contains("All file hashes verified successfully"));
    // The manifest vouches for the archive the merge ends with: its old entries were not inflated.
    EXPECT_TRUE(capture.contains("The old entries of " + (m_dir / "data.grf").string() +
                                 " are copied as they are: the archive written takes its place "
                                 "only with a hash the manifest vouches for"));
    // The final check took both hashes from what the run wrote and checked.
    EXPECT_EQ(hashed, std::vector<std::string>{});
    // The patches of one archive download to separate files, the first without a number and the
    // others counted from 2. None of them may be left after the merge.
    for (const char* left : {"data.grf.patch", "data.grf.patch.2", "data.grf.patch.3"})
        EXPECT_FALSE(std::filesystem::exists(m_dir / left)) << left;
}

#ifdef __linux__
// The bytes this process has read through system calls so far.
std::uint64_t bytes_read_so_far() {
    std::string io = test::read_text("/proc/self/io");
    // The count starts after the label, which is 7 characters long with its blank, and stoull
    // stops at the end of the line. Reading this file adds a few bytes of its own to the count.
    std::size_t at = io.find("rchar: ");
    return std::stoull(io.substr(at + 7));
}

// An archive patched in place whose pieces' values the hash cache holds: the final check reads
// the pieces the patches wrote (the header's, the appended ones), not the archive, and the hash
// it vouches for is the archive's whole hash. One patch and two coalesced alike.
TEST_F(ApplyPatches, AnArchivePatchedInPlaceIsHashedFromThePiecesItsPatchesWrote) {
    // 24 MiB of pseudo-random bytes, which do not compress, so the archive stays large and a read
    // of all of it would go far over the limit checked below. The top byte of each step is used
    // because the low bits of such a generator repeat quickly.
    std::string large(24u << 20, '\0');
    std::uint32_t seed = 7;
    for (char& byte : large) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 24);
    }
    test::TestArchive archive{.entries = {{.name = "data\\a.txt", .content = "old a"},
                                          {.name = "data\\large.bin",
                                           .content = large,
                                           .stored = test::zlib_compress(large, 1)}}};
    publish("p1", test::patch_json({{"data\\a.txt", "a 1", 1}, {"data\\c.txt", "c", 1}}, {}));
    publish("p2", test::patch_json({{"data\\a.txt", "a 2", 1}}, {}));
    // The same archive is patched once with a single patch and once with two, so both the plain
    // case and the merged one are measured.
    const std::vector<std::vector<const char*>> runs = {{"p1"}, {"p1", "p2"}};
    for (const auto& patches : runs) {
        SCOPED_TRACE(patches.size());
        test::write_text(m_dir / "data.grf", archive.bytes());
        test::write_text(m_dir / "expected.grf", archive.bytes());
        // The journal of the previous pass belongs to an archive that has just been overwritten,
        // so it must not be there when the fresh one is patched.
        std::filesystem::remove(grf::journal_path(m_dir / "data.grf"));
        for (const char* name : patches) {
            test::write_text(m_dir / "patch.json", m_files.at(name));
            // The reference is built in place as well, one merge per patch, because the layout
            // affects the bytes and with them the hash. write_in_place() is called before the
            // patch is added, and finish_in_place() completes each patch before the next begins.
            grf::ArchiveMerge merge(m_dir / "expected.grf");
            merge.write_in_place();
            ASSERT_TRUE(merge.add(m_dir / "patch.json"));
            ASSERT_TRUE(merge.write());
            ASSERT_TRUE(grf::finish_in_place(m_dir / "expected.grf"));
        }
        std::string expected = test::read_text(m_dir / "expected.grf");
        protocol::Manifest manifest;
        // Asks for patching in place; the reference above was made the same way, so the hash in
        // the manifest fits this layout only.
        manifest.grf_layout = protocol::GrfLayout::InPlace;
        manifest.file_hashes = {{"data.grf", {blake3_of(expected)}}};
        std::vector<protocol::PatchEntry> entries;
        for (const char* name : patches)
            entries.push_back(grf_entry(static_cast<std::uint32_t>(entries.size() + 1), name));
        pending(std::move(entries), manifest);
        // Removes what the previous pass saved, so that both passes begin without a state file.
        std::filesystem::remove(m_dir / protocol::k_state_file_name);

        hashing::FileHasher hasher(m_dir.path());
        // Reads the whole archive once, before the counting starts, so the hasher already holds
        // the value of each piece when the run needs them.
        ASSERT_TRUE(hasher.hash(m_dir / "data.grf", hashing::HashKind::Plain)); // pieces kept
        std::uint64_t read_before = bytes_read_so_far();
        auto result = apply_patches(m_patcher, m_progress, m_client, hasher);
        // Taken before the comparison below, which reads both archives completely and would spoil
        // the count.
        std::uint64_t read = bytes_read_so_far() - read_before;
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(test::read_text(m_dir / "data.grf"), expected);
        // The header's piece and the last one or two, where the patches appended.
        EXPECT_LT(read, 4 * hashing::k_hash_piece_size);
        // Asks the same hasher again after the run. The pieces rewritten by the patches must have
        // replaced the old values, or this would be the hash of the earlier archive.
        auto hash = hasher.hash(m_dir / "data.grf", hashing::HashKind::Plain);
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, blake3_of(expected));
    }
}
#endif

// The next run takes the entries of an archive the patcher wrote as they are, checked when it
// wrote them, and still gives the archive that applying each patch in turn gives; an archive
// changed since (here one entry's stream damaged) is checked again, and the damage found.
TEST_F(ApplyPatches, AnArchiveThePatcherWroteIsNotInflatedAgainUnlessItChanged) {
    test::TestArchive archive{
        .entries = {{.name = "a", .content = "old a"}, {.name = "b", .content = "old b"}}};
    test::write_text(m_dir / "data.grf", archive.bytes());
    test::write_text(m_dir / "expected.grf", archive.bytes());
    publish("p1", test::patch_json({{"b", "b 1", 1}}, {}));
    publish("p2", test::patch_json({{"c", "c 2", 1}}, {}));
    publish("p3", test::patch_json({{"d", "d 3", 1}}, {}));
    const std::string taken_as_written = "is as this patcher wrote it";
    // Each run gets a new hasher, so what one run knows about the archive reaches the next through
    // the saved cache alone. The save comes after the run, when the archive has its new content.
    // The second value tells whether the log called the archive one the patcher wrote.
    auto run = [&](std::uint32_t id, const char* patch) {
        hashing::FileHasher hasher(m_dir.path(), hashing::CacheKey{});
        pending({grf_entry(id, patch)});
        test::LogCapture capture;
        auto result = apply_patches(m_patcher, m_progress, m_client, hasher);
        EXPECT_TRUE(hasher.save());
        return std::pair(result, std::ranges::any_of(capture.messages(), [&](const auto& m) {
                             return m.find(taken_as_written) != std::string::npos;
                         }));
    };

    auto [first, first_taken] = run(1, "p1");
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first_taken); // an archive from elsewhere: every entry checked
    auto [second, second_taken] = run(2, "p2");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(second_taken);
    // The reference gets both patches in turn, which shows that skipping the checks of old entries
    // did not change the result.
    for (const char* name : {"p1", "p2"}) {
        test::write_text(m_dir / "patch.json", m_files.at(name));
        ASSERT_TRUE(grf::apply_grf_patch(m_dir / "expected.grf", m_dir / "patch.json"));
    }
    EXPECT_EQ(test::read_text(m_dir / "data.grf"), test::read_text(m_dir / "expected.grf"));

    std::string damaged = test::read_text(m_dir / "data.grf");
    // XOR with a value other than zero is sure to change the byte, and the length of the archive
    // stays the same.
    damaged[46] ^= 0x55; // the zlib header of the first entry's stream
    test::write_text(m_dir / "data.grf", damaged);
    auto [third, third_taken] = run(3, "p3");
    EXPECT_FALSE(third_taken);
    ASSERT_FALSE(third);
    // The third patch only adds "d" and never mentions "a". The damage is found because the
    // changed archive no longer counts as written by the patcher, so its old entries are unpacked
    // and checked.
    EXPECT_NE(third.error().message().find("Failed to decompress file a"), std::string::npos)
        << third.error().message();
    // The failure came before anything was replaced: the archive is still the damaged one, and the
    // saved ID is that of the second run.
    EXPECT_EQ(test::read_text(m_dir / "data.grf"), damaged);
    EXPECT_EQ(saved_id(), 2u);
}

// Old entries copied as they are give an archive of another hash than the manifest vouches for
// when one of them is damaged: that archive never takes the old one's place, and the rebuild
// with every entry checked finds the damage. An archive the manifest vouches wrongly for is
// rebuilt with every entry checked, put in place, and refused by the final check, as before.
TEST_F(ApplyPatches, AnArchiveCopiedAsItIsWithoutAVouchedHashIsRebuiltWithEveryEntryChecked) {
    test::TestArchive archive{
        .entries = {{.name = "a", .content = "old a"}, {.name = "b", .content = "old b"}}};
    std::string intact = archive.bytes();
    std::string damaged = intact;
    damaged[46] ^= 0x55; // the zlib header of the first entry's stream
    publish("p1", test::patch_json({{"b", "b 1", 1}}, {}));
    // The right result is built from the intact archive. Its hash is what a truthful manifest
    // promises, even to a player whose own archive is damaged.
    test::write_text(m_dir / "expected.grf", intact);
    test::write_text(m_dir / "patch.json", m_files.at("p1"));
    ASSERT_TRUE(grf::apply_grf_patch(m_dir / "expected.grf", m_dir / "patch.json"));
    const std::string expected_hash = blake3_of(test::read_text(m_dir / "expected.grf"));
    struct Case {
        const char* what;
        // A reference to one of the two strings above, which therefore have to outlive the list of
        // cases.
        const std::string& old_archive;
        std::string vouched_hash;
        std::string error; // what the run fails with
        bool archive_replaced;
    };
    // In the first case the copied archive has another hash because of the damaged entry, and the
    // checked rebuild then stops at that entry. In the second, nothing is wrong with the archive,
    // so the rebuild goes through and the final check refuses it. The order matters: the state
    // file is not reset between cases, and the second one saves ID 1.
    std::vector<Case> cases = {
        {"a damaged entry", damaged, expected_hash, "Failed to decompress file a", false},
        {"a wrong hash in the manifest", intact, blake3_of("another archive"),
         "File hash mismatch for data.grf!", true},
    };
    for (const Case& c : cases) {
        test::write_text(m_dir / "data.grf", c.old_archive);
        protocol::Manifest manifest;
        manifest.file_hashes = {{"data.grf", {c.vouched_hash}}};
        pending({grf_entry(1, "p1")}, manifest);
        hashing::FileHasher hasher(m_dir.path());
        test::LogCapture capture;
        auto result = apply_patches(m_patcher, m_progress, m_client, hasher);
        ASSERT_FALSE(result) << c.what;
        EXPECT_NE(result.error().message().find(c.error), std::string::npos)
            << c.what << ": " << result.error().message();
        EXPECT_TRUE(capture.contains((m_dir / "data.grf").string() +
                                     " rebuilt from its entries as they are does not have a hash "
                                     "the manifest vouches for; it is rebuilt again with every "
                                     "entry checked"))
            << c.what;
        auto messages = capture.messages();
        // Two rebuilds in both cases: one that copies the old entries as they are, and one that
        // checks each of them after the hash did not fit.
        EXPECT_EQ(std::ranges::count_if(
                      messages,
                      [](const std::string& m) { return m.starts_with("Building new GRF with"); }),
                  2)
            << c.what;
        EXPECT_EQ(test::read_text(m_dir / "data.grf"),
                  c.archive_replaced ? test::read_text(m_dir / "expected.grf") : c.old_archive)
            << c.what;
        // The ID is saved when the entry is applied, before the final check. The second case
        // therefore keeps ID 1 although the run as a whole fails.
        EXPECT_EQ(saved_id(), c.archive_replaced ? 1u : 0u) << c.what;
    }
}

TEST_F(ApplyPatches, ABackupAnInterruptedRunLeftIsRemoved) {
    test::write_text(m_dir / "data.grf", test::TestArchive{}.bytes());
    test::write_text(m_dir / "data.grf.backup", "the archive before a merge that completed");
    // Looks just like the other leftover, but no patch of the manifest targets other.grf. It may
    // belong to someone else and has to stay.
    test::write_text(m_dir / "other.grf.backup", "an archive the manifest does not name");
    protocol::Manifest manifest;
    // The patch is listed in the manifest but is not pending. The clean-up goes by the archives
    // the manifest names, so it works even in a run with nothing to apply.
    manifest.patches = {
        protocol::PatchEntry{protocol::GrfPatch{1, "data.grf", "u", "h", 1, std::nullopt}}};
    pending({}, manifest);
    test::LogCapture capture;
    ASSERT_TRUE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data.grf.backup"));
    EXPECT_TRUE(std::filesystem::exists(m_dir / "other.grf.backup"));
    EXPECT_TRUE(capture.contains("Removed the backup an interrupted run left: " +
                                 (m_dir / "data.grf.backup").string()));
}

TEST_F(ApplyPatches, AMergeStopsAtAPatchThatFailsAndWritesThoseBeforeIt) {
    test::TestArchive archive{.entries = {{.name = "a", .content = "old"}}};
    test::write_text(m_dir / "data.grf", archive.bytes());
    test::write_text(m_dir / "expected.grf", archive.bytes());
    publish("p1", test::patch_json({{"a", "new", 1}}, {}));
    publish("p2", test::patch_json({{"b", "never", 1}}, {}));
    publish("notes.txt", "notes");
    test::write_text(m_dir / "patch.json", m_files.at("p1"));
    ASSERT_TRUE(grf::apply_grf_patch(m_dir / "expected.grf", m_dir / "patch.json"));
    protocol::PatchEntry damaged = grf_entry(4, "p2");
    // The second patch is served undamaged, but its entry promises another hash, so it is refused
    // after the download. p1 belongs to the same merge and must not be lost with it.
    std::get<protocol::GrfPatch>(damaged.value).patch_hash =
        blake3_of("what the manifest promised");
    pending({grf_entry(2, "p1"), file_entry(3, "notes.txt", "notes.txt"), damaged,
             protocol::PatchEntry{protocol::DeleteFile{5, "gone.txt"}}});

    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_FALSE(result);
    // The number in the name shows that it is the second patch of this archive in the run.
    EXPECT_EQ(result.error().message(),
              "Patch file verification failed: " + (m_dir / "data.grf.patch.2").string());
    // The archive equals the reference with p1 alone, so the merge was written with what it had
    // when p2 failed.
    EXPECT_EQ(test::read_text(m_dir / "data.grf"), test::read_text(m_dir / "expected.grf"));
    // The entry before the failure is applied too; those from it on wait for the next run.
    EXPECT_EQ(test::read_text(m_dir / "notes.txt"), "notes");
    // IDs 2 and 3 are applied. The deletion with ID 5 would have worked, but it comes after the
    // failure; saving 5 would have skipped patch 4 for good.
    EXPECT_EQ(saved_id(), 3u);

    // The entry now carries the true hash, as if the manifest had been corrected, and the run is
    // given only what is above the saved ID 3.
    std::get<protocol::GrfPatch>(damaged.value).patch_hash = blake3_of(m_files.at("p2"));
    pending({damaged, protocol::PatchEntry{protocol::DeleteFile{5, "gone.txt"}}});
    ASSERT_TRUE(apply_patches(m_patcher, m_progress, m_client, m_hasher));
    EXPECT_EQ(saved_id(), 5u);
    EXPECT_EQ(test::read_text(m_dir / "notes.txt"), "notes");
    auto rebuilt = test::parse_archive_bytes(test::read_text(m_dir / "data.grf"));
    ASSERT_EQ(rebuilt.entries.size(), 2u);
    EXPECT_EQ(rebuilt.entries[1].content, "never");
}

// A release chain as a returning player meets it: 8 patches of data.grf with two files, a
// deletion and a file's second version between them (ids 1 to 12, in this order).
class ReleaseChain : public ApplyPatches {
protected:
    // Each patch rewrites common.txt, adds a file of its own and deletes the one the patch before
    // it added; the first deletes old.txt. Each step thus leaves a different archive: after p3,
    // for example, it holds "common 3", added3.txt and kept.txt. A patch left out, repeated or
    // applied out of order shows in the hash.
    ReleaseChain() {
        for (int i = 1; i <= 8; ++i) {
            std::string n = std::to_string(i);
            publish("p" + n, test::patch_json(
                                 {{"data\\common.txt", "common " + n, 1},
                                  {"data\\added" + n + ".txt", "added " + n, 1}},
                                 {i == 1 ? "data\\old.txt" : "data\\added" + prior(i) + ".txt"}));
        }
        // Larger than what downloads side by side: each downloads alone, while the run goes on.
        publish("movie1", std::string(5 * 1024 * 1024, 'm'));
        publish("music", "music");
        // Another letter and seven bytes more than movie1, so the two versions of data/movie.bin
        // cannot be mistaken for each other when one overwrites the other.
        publish("movie2", std::string(5 * 1024 * 1024 + 7, 'M'));
        // The IDs run from 1 to 12 without a gap, each one more than its index. download_of() and
        // the test below find an entry as m_entries[id - 1], so a new entry has to keep this.
        m_entries = {grf_entry(1, "p1"),
                     grf_entry(2, "p2"),
                     file_entry(3, "data/movie.bin", "movie1"),
                     grf_entry(4, "p3"),
                     grf_entry(5, "p4"),
                     file_entry(6, "data/music.bin", "music"),
                     grf_entry(7, "p5"),
                     grf_entry(8, "p6"),
                     protocol::PatchEntry{protocol::DeleteFile{9, "old_notes.txt"}},
                     grf_entry(10, "p7"),
                     file_entry(11, "data/movie.bin", "movie2"),
                     grf_entry(12, "p8")};
    }

    static std::string prior(int i) { return std::to_string(i - 1); }

    // Puts the game folder back to its state before the first patch. Emptying it also removes the
    // state file, and the ID held in the patcher's memory is reset separately, since both carry
    // over from the case before.
    void install() {
        for (const auto& item : std::filesystem::directory_iterator(m_dir.path()))
            std::filesystem::remove_all(item.path());
        test::write_text(m_dir / "data.grf", base_archive());
        test::write_text(m_dir / "old_notes.txt", "notes");
        m_patcher->with([](Patcher& patcher) { patcher.state.last_applied_patch_id = 0; });
    }

    static std::string base_archive() {
        return test::TestArchive{.entries = {{.name = "data\\common.txt", .content = "common 0"},
                                             {.name = "data\\old.txt", .content = "old"},
                                             {.name = "data\\kept.txt", .content = "kept"}}}
            .bytes();
    }

    // The game folder as applying the entries up to `id` one by one leaves it: each file's
    // hash by its path.
    std::map<std::string, std::string> folder_at(std::uint32_t id) {
        // Works in a folder of its own, so the reference never mixes with what the run under test
        // wrote. Only the archive is really patched there; for the other entries it is enough to
        // keep track of the hash by path.
        test::TempDir scratch;
        test::write_text(scratch / "data.grf", base_archive());
        std::map<std::string, std::string> folder{{"old_notes.txt", blake3_of("notes")}};
        for (const protocol::PatchEntry& entry : m_entries) {
            // Stopping at the first higher ID relies on the entries being in ascending order.
            if (entry.id() > id)
                break;
            if (const auto* grf = std::get_if<protocol::GrfPatch>(&entry.value)) {
                test::write_text(scratch / "patch.json", m_files.at(name_of(grf->patch_url)));
                EXPECT_TRUE(grf::apply_grf_patch(scratch / "data.grf", scratch / "patch.json"));
            } else if (const auto* file = std::get_if<protocol::FilePatch>(&entry.value)) {
                // A later version of the same path replaces the earlier hash: up to ID 10
                // data/movie.bin has the hash of movie1, from 11 on that of movie2.
                folder[file->path] = file->hash;
            } else {
                folder.erase(std::get<protocol::DeleteFile>(entry.value).path);
            }
        }
        // Hashed once, after the last patch. With ID 3 the result is the archive after p1 and p2,
        // the first movie, and old_notes.txt, which goes only with ID 9.
        folder["data.grf"] = blake3_of(test::read_text(scratch / "data.grf"));
        return folder;
    }

    // The game folder after a run and the removals of the program's exit.
    std::map<std::string, std::string> folder() {
        // The run leaves some removals to the end of the program. They are carried out first, as
        // used patch files would otherwise appear as extra files in the comparison.
        m_removals.run();
        std::map<std::string, std::string> files;
        for (const auto& item : std::filesystem::recursive_directory_iterator(m_dir.path())) {
            std::string path = item.path().lexically_relative(m_dir.path()).generic_string();
            // The state file is left out because folder_at() does not describe it; the test checks
            // the saved ID by itself.
            if (item.is_regular_file() && path != "patcher_state.json")
                files[path] = blake3_of(test::read_text(item.path()));
        }
        return files;
    }

    // Where entry `id` downloads to in a run of all entries.
    std::string download_of(std::uint32_t id) const {
        const protocol::PatchEntry& entry = m_entries[id - 1];
        if (const auto* file = std::get_if<protocol::FilePatch>(&entry.value))
            return file->path + ".download";
        // Patch files are numbered by their place among the archive's patches, not by ID. Entry 7
        // is the fifth of them, after 1, 2, 4 and 5, and so downloads to data.grf.patch.5; the
        // first has no number.
        auto patches = std::ranges::count_if(m_entries, [&](const protocol::PatchEntry& other) {
            return std::holds_alternative<protocol::GrfPatch>(other.value) && other.id() <= id;
        });
        return patches == 1 ? "data.grf.patch" : "data.grf.patch." + std::to_string(patches);
    }

    static std::string name_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

    // What a new check for updates would leave pending once `id` is saved.
    std::vector<protocol::PatchEntry> after(std::uint32_t id) const {
        std::vector<protocol::PatchEntry> later;
        for (const protocol::PatchEntry& entry : m_entries) {
            if (entry.id() > id)
                later.push_back(entry);
        }
        return later;
    }

    std::vector<protocol::PatchEntry> m_entries;
    // Handed to the runs, which put removals into it; folder() carries them out.
    platform::DeferredRemovals m_removals;
};

// Whatever entry fails (a patch damaged on the server, a file not uploaded yet or a server
// answering 503 in the middle of the run), the run applies every entry before it and none from
// it on, and saves the id of the last one applied: every file is what that id says, and the next
// run completes from there.
TEST_F(ReleaseChain, AFailedRunLeavesEveryFileAsItsSavedIdSays) {
    struct Case {
        std::uint32_t failing_id;
        long status; // 0: the server sends other bytes than the manifest's; -1: served, but a
                     // folder full of the player's files stands at its place
        const char* error;
    };
    // The failing entries cover the first and the last one, both kinds of download, and a large
    // file that downloads alone. The order in the table does not matter, as install() starts each
    // case afresh.
    const Case cases[] = {
        {7, 0, "Patch file verification failed: "},
        {6, 404, "Failed to download file: HTTP 404 Not Found"},
        {3, 503, "Failed to download file: HTTP 503 Service Unavailable"},
        {11, 404, "Failed to download file: HTTP 404 Not Found"},
        {12, 0, "Patch file verification failed: "},
        {1, 503, "Failed to download file: HTTP 503 Service Unavailable"},
        {6, -1, "music.bin"},
    };
    // A file below a folder that has the very name entry 6 wants to write. The entry cannot take
    // that place without destroying the player's file.
    const std::string blocker = "data/music.bin/mine.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "entry " << c.failing_id << " fails, " << c.status);
        install();
        if (c.status == -1)
            test::write_text(m_dir / blocker, "mine");
        const protocol::PatchEntry& failing = m_entries[c.failing_id - 1];
        const auto* grf = std::get_if<protocol::GrfPatch>(&failing.value);
        std::string failing_url =
            grf != nullptr ? grf->patch_url : std::get<protocol::FilePatch>(failing.value).url;
        // The correct content is kept apart, because the damaged answer is made from a copy and
        // the second run needs the original.
        std::string served = m_files.at(name_of(failing_url));
        m_client.on(failing_url, [&](const net::Request& request) {
            if (c.status == -1)
                return test::file_reply(request, served);
            if (c.status != 0)
                return test::FakeReply(c.status);
            std::string damaged = served;
            // Flips one bit in the middle. The length stays right, so the damage can be seen only
            // in the hash.
            damaged[damaged.size() / 2] ^= 1;
            return test::file_reply(request, damaged);
        });
        pending(m_entries);
        hashing::FileHasher hasher(m_dir.path());
        auto failed = apply_patches(m_patcher, m_progress, m_client, hasher,
                                    net::download_client_options(), m_removals);
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message().find(c.error), std::string::npos)
            << failed.error().message();
        // The IDs have no gaps, so the one before the failing entry is the last applied: 6 when
        // entry 7 fails, and 0 when the first one does.
        EXPECT_EQ(saved_id(), c.failing_id - 1);
        auto after_failure = folder();
        // A refused patch may stay on the disk under this name. It is no part of the state that
        // the saved ID describes, so it is taken out before the comparison; where there is none,
        // erase() does nothing.
        after_failure.erase(download_of(c.failing_id)); // what the server sent, for a look
        if (c.status == -1) {
            EXPECT_EQ(after_failure.count(blocker), 1u);
            // The player's file has to be there, but the reference does not know it. After it is
            // confirmed, it leaves the comparison, and its folder leaves the disk so that the
            // second run can put music.bin there.
            after_failure.erase(blocker);
            std::filesystem::remove_all(m_dir / "data/music.bin");
        }
        EXPECT_EQ(after_failure, folder_at(c.failing_id - 1));

        // Repairs the server for the second run and for the cases after this one. The handler
        // copies the content, because `served` ends with this pass of the loop.
        m_client.on(failing_url, [served](const net::Request& request) {
            return test::file_reply(request, served);
        });
        pending(after(saved_id()));
        auto completed = apply_patches(m_patcher, m_progress, m_client, hasher,
                                       net::download_client_options(), m_removals);
        ASSERT_TRUE(completed) << completed.error().message();
        EXPECT_EQ(saved_id(), 12u);
        auto completed_folder = folder();
        // The second run counts its patches from 1 again. If entry 7 failed, the refused file is
        // data.grf.patch.5, while the second run has just four patches and ends at
        // data.grf.patch.4, so it does not overwrite the old one.
        completed_folder.erase(download_of(c.failing_id)); // the first run's, named by its order
        EXPECT_EQ(completed_folder, folder_at(12));
    }
}

// Two archives whose patches alternate, with a file between: each archive's patches merge into
// one rebuild, which waits for the downloads of the entries between its patches, even those that
// come after many of the other archive's (the downloads running ahead make room for them).
TEST_F(ApplyPatches, InterleavedArchivesMergeEachAndWaitForTheEntriesBetween) {
    test::TestArchive archive{.entries = {{.name = "x", .content = "0"}}};
    for (const char* name : {"data.grf", "rdata.grf", "expected-data.grf", "expected-rdata.grf"})
        test::write_text(m_dir / name, archive.bytes());
    publish("notes.txt", "notes");
    // Publishes a patch and applies it at once to the reference copy. The calls for one archive
    // therefore have to come in the order of their IDs. Each patch changes "x" and adds an entry
    // named after itself, so both the order and a lost patch show in the bytes.
    auto patch_of = [&](std::uint32_t id, const std::string& archive_name) {
        std::string name = archive_name + std::to_string(id);
        publish(name, test::patch_json({{"x", name, 1}, {name, name, 1}}, {}));
        test::write_text(m_dir / "patch.json", m_files.at(name));
        EXPECT_TRUE(
            grf::apply_grf_patch(m_dir / ("expected-" + archive_name), m_dir / "patch.json"));
        const std::string& content = m_files.at(name);
        return protocol::PatchEntry{protocol::GrfPatch{
            id, archive_name, url(name), blake3_of(content), content.size(), std::nullopt}};
    };
    // The elements of a braced list are evaluated from left to right, so the references are
    // patched in ID order here as well.
    std::vector<protocol::PatchEntry> entries{patch_of(1, "data.grf"), patch_of(2, "rdata.grf"),
                                              file_entry(3, "notes.txt", "notes.txt"),
                                              patch_of(4, "data.grf")};
    // Eight more patches for the second archive. The merge of data.grf needs entries 1 and 4 and
    // what lies between, while rdata.grf needs 2 and then 5 to 12, so the downloads of one wait
    // among those of the other.
    for (std::uint32_t id = 5; id <= 12; ++id)
        entries.push_back(patch_of(id, "rdata.grf"));
    pending(entries);
    test::LogCapture capture;
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(saved_id(), 12u);
    EXPECT_EQ(test::read_text(m_dir / "notes.txt"), "notes");
    for (const char* name : {"data.grf", "rdata.grf"})
        EXPECT_EQ(test::read_text(m_dir / name),
                  test::read_text(m_dir / ("expected-" + std::string(name))))
            << name;
    auto messages = capture.messages();
    // One rebuild for each archive, although there are eleven patches in all.
    EXPECT_EQ(
        std::ranges::count_if(
            messages, [](const std::string& m) { return m.starts_with("Building new GRF with"); }),
        2);
}

TEST_F(ApplyPatches, AFailingServerOrOneServingOtherBytesPassesTheDownloadToAMirror) {
    publish("good.bin", "what the manifest promised");
    // The hash of the true content, which only the third server sends. The entry itself points at
    // the first.
    const std::string promised = blake3_of("what the manifest promised");
    m_client.on("https://down.test/files/good.bin",
                [](const net::Request&) { return test::FakeReply(503, "down for maintenance"); });
    m_client.on("https://wrong.test/files/good.bin", [](const net::Request&) {
        return test::FakeReply(200, "other bytes, same size!!!");
    });
    protocol::Manifest manifest;
    // Addresses that begin with the first text may be fetched from the listed ones instead, in
    // this order; the rest of the address, here good.bin, stays the same. The failing answer thus
    // leads to the second server and the wrong content to the third.
    manifest.mirrors = {
        {"https://down.test/files/", {"https://wrong.test/files/", "https://files.test/files/"}}};
    pending(
        {protocol::PatchEntry{protocol::FilePatch{
            1, "good.bin", "https://down.test/files/good.bin", promised, 26, std::nullopt, {}}}},
        manifest);
    test::LogCapture capture;
    auto result = apply_patches(m_patcher, m_progress, m_client, m_hasher);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "good.bin"), "what the manifest promised");
    EXPECT_TRUE(capture.contains("https://down.test/files/good.bin answered HTTP 503 Service "
                                 "Unavailable; trying https://wrong.test/files/good.bin"));
    // The second server answered with 200, so only the check of the finished download can reject
    // it. The log names the server that sent the wrong bytes, not the one in the entry.
    EXPECT_TRUE(capture.contains((m_dir / "good.bin.download").string() +
                                 " from https://wrong.test/files/good.bin does not match; "
                                 "downloading it from https://files.test/files/good.bin"));
}

#ifdef __linux__
// A drive that another program fills while the patch downloads: the rebuild is refused before it
// writes, naming the folder and the space, and the archive and the saved id stay. On the next run
// a stale temporary archive stands beside it (left by a run that was killed); the bytes it holds
// are overwritten first, so they count as free, and the run goes through on the same free space.
TEST_F(ApplyPatches, AStaleTemporaryArchiveCountsAsFreeSpace) {
    std::filesystem::path game = m_dir / "volume";
    std::filesystem::create_directories(game);
    // A small volume of 12 MiB in memory, so that the test can really fill a disk. Mounting needs
    // rights that a normal user lacks, hence the skip.
    if (::mount("tmpfs", game.c_str(), "tmpfs", 0, "size=12m") != 0)
        GTEST_SKIP() << "needs permission to mount a small volume";
    // Unmounts however the test ends, also when a failed assertion returns early. MNT_DETACH works
    // even while a file on the volume is still open. Without this the fixture could not remove its
    // temporary folder.
    struct Unmount {
        std::filesystem::path folder;
        ~Unmount() { ::umount2(folder.c_str(), MNT_DETACH); }
    } unmount{game};
    auto patcher = make_shared_value(
        make_patcher(config::PatcherConfig{.game_exe = "Quorvane.exe", .game_dir = game}));
    std::string random(2 << 20, '\0');
    std::uint32_t state = 4242;
    for (char& c : random) { // incompressible: the rebuilt archive needs a little over 2 MiB
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    std::string original = test::TestArchive{.entries = {{.name = "data\\a.txt"}}}.bytes();
    test::write_text(game / "data.grf", original);
    publish("big.patch", test::patch_json({{"data\\big.bin", random, 1}}, {}));
    std::filesystem::path filler = game / "someone else's.bin";
    UpdateProgress progress;
    bool filled = false; // in the first run only: the second finds the space given back
    // The status changes to "Applying" once the patch is downloaded and checked, which is the
    // moment between download and rebuild. The disk is filled just then, so the shortage hits the
    // rebuild and not the download.
    progress.observe([&](const ProgressSnapshot& snapshot) {
        // Downloaded and checked, before the rebuild: 1 MiB is left.
        if (snapshot.status == "Applying patch 1 of 1..." && !filled) {
            filled = true;
            // Takes all the available space except 1 MiB (1 << 20), about half of what the rebuild
            // needs.
            test::write_text(filler,
                             std::string(std::filesystem::space(game).available - (1 << 20), 'x'));
        }
    });
    hashing::FileHasher hasher(game);
    // Sets the entry directly, as pending() would change the fixture's patcher and not the one
    // whose game folder is the small volume.
    auto run = [&] {
        patcher->with([&](Patcher& p) { p.pending_patches = {grf_entry(1, "big.patch")}; });
        return apply_patches(patcher, progress, m_client, hasher);
    };

    auto refused = run();
    ASSERT_FALSE(refused) << "the rebuild fitted: the disk was not filled";
    // The rebuilt archive carries the 2 MiB of random data, against the 1 MiB left. The text goes
    // on with the exact space, so only its beginning is compared.
    EXPECT_TRUE(refused.error().message().starts_with("Not enough free space in " + game.string() +
                                                      ": 2.0 MB needed, 1.0 MB"))
        << refused.error().message();
    EXPECT_EQ(test::read_text(game / "data.grf"), original);
    EXPECT_EQ(protocol::load_state(game).last_applied_patch_id, 0u);
    // The space is checked before the temporary archive is begun, so a refused rebuild leaves
    // nothing behind that would take up more of the full disk.
    EXPECT_FALSE(std::filesystem::exists(game / "data.grf.tmp"));

    std::filesystem::remove(filler);
    // 3 << 19 is 1572864 bytes. The rebuild writes to this same name, so the old content
    // disappears as the new one is written.
    test::write_text(game / "data.grf.tmp", std::string(3 << 19, 'T')); // 1.5 MiB
    auto applied = run();
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(protocol::load_state(game).last_applied_patch_id, 1u);
    // The temporary archive took the place of data.grf, so nothing is left under its own name.
    EXPECT_FALSE(std::filesystem::exists(game / "data.grf.tmp"));
    auto rebuilt = test::parse_archive_bytes(test::read_text(game / "data.grf"));
    ASSERT_EQ(rebuilt.entries.size(), 2u);
    EXPECT_EQ(rebuilt.entries[1].content, random);
}
#endif

// A large file's new version as the client index lists it, in chunks of 1 MiB.
protocol::IndexedFile chunked_file(const std::string& path, const std::string& content) {
    // The two hashes are the same here because the blob holds the file as it is.
    protocol::IndexedFile file{.path = path,
                               .size = content.size(),
                               .hash = blake3_of(content),
                               .content = blake3_of(content),
                               .chunks = {}};
    const std::uint64_t chunk = protocol::k_index_chunk_size;
    // The last piece may be shorter than a chunk, as substr() stops at the end of the text. Empty
    // content gives an empty list of chunks.
    for (std::uint64_t at = 0; at < content.size(); at += chunk) {
        std::string_view piece = std::string_view(content).substr(at, chunk);
        // piece_value also gets the index of the piece: the one that starts at 3 MiB has index 3.
        // The value goes into the list as hex text.
        file.chunks.push_back(hex_string(hashing::piece_value(
            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()),
            at / chunk, chunk)));
    }
    return file;
}

// The same seed gives the same bytes in each run, so a failure can be repeated. Two different
// seeds stand for two unrelated versions of a file.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        seed = seed * 1103515245 + 12345;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A "file" entry for a large file the new client index lists with its chunks: the chunks that
// differ from the player's file are fetched from its blob when they are fewer bytes than the whole
// file, and the result is the entry's file; otherwise, or when a chunk fetched is not what the
// index says, or the index is of an earlier release, the whole file comes from the entry's URL.
// The bytes are counted as the server sent them.
TEST_F(ApplyPatches, ALargeFileIsBroughtUpToDateByItsChangedChunks) {
    const std::uint64_t size = 6 * protocol::k_index_chunk_size;
    const std::string next = noise(size, 7);
    std::string changed = next; // the player's: 100 bytes in the fourth chunk differ
    // The bytes from 3 MiB + 5000 to 3 MiB + 5099 all lie within the chunk of index 3, so exactly
    // one of the six chunks differs. XOR with 0x5a changes each of them for certain.
    for (std::size_t i = 0; i < 100; ++i)
        changed[3 * protocol::k_index_chunk_size + 5000 + i] ^= 0x5a;
    struct Case {
        const char* name;
        std::string old;
        bool damaged_blob;
        std::uint32_t index_last_id;
        bool index_of_later_bytes; // a later entry changed the file again
        std::uint64_t blob_bytes;  // sent from the blob of the client index
        std::uint64_t whole_bytes; // sent from the entry's URL
    };
    // One chunk is 1 MiB and the file 6 MiB. The good case sends 1 MiB from the blob. The damaged
    // chunk costs that 1 MiB and then the whole file. If all chunks differ, nothing is saved and
    // the blob is not asked. The entry has ID 2, so an index up to 1 is too old; one up to 3 is
    // new enough, but describes other bytes than the entry promises.
    const Case cases[] = {
        {"a 100-byte change", changed, false, 2, false, protocol::k_index_chunk_size, 0},
        {"a damaged chunk", changed, true, 2, false, protocol::k_index_chunk_size, size},
        {"a file that differs everywhere", noise(size, 8), false, 2, false, 0, size},
        {"an index of an earlier release", changed, false, 1, false, 0, size},
        {"an index with other bytes of the file", changed, false, 3, true, 0, size},
    };
    const std::string index_url = "https://files.test/client/index.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        hashing::FileHasher hasher(dir.path());
        auto patcher = make_shared_value(make_patcher(
            config::PatcherConfig{.game_exe = "Quorvane.exe", .game_dir = dir.path()}));
        test::write_text(dir / "data/movie.bin", c.old);
        test::FakeHttpClient client;
        std::map<std::string, std::uint64_t> sent; // body bytes, by URL
        auto serve = [&](const std::string& at, std::string content) {
            // Counts the body actually sent, so a request for a range adds its own length and not
            // that of the file. Requests for the same address add up.
            client.on(at, [&sent, at, content](const net::Request& request) {
                test::FakeReply reply = test::file_reply(request, content);
                sent[at] += reply.body.size();
                return reply;
            });
        };
        protocol::ClientIndex index{
            .last_id = c.index_last_id,
            .chunk_size = protocol::k_index_chunk_size,
            .files = {chunked_file("data/movie.bin", c.index_of_later_bytes ? changed : next)}};
        std::string index_text = protocol::encode_client_index(index);
        serve(index_url, index_text);
        std::string blob = c.index_of_later_bytes ? changed : next;
        // Damages byte 10 of the chunk that will be fetched. The index was made from the correct
        // content, so the chunk no longer fits its value there.
        if (c.damaged_blob)
            blob[3 * protocol::k_index_chunk_size + 10] ^= 1;
        std::string blob_url = protocol::blob_url(index_url, index.files.front());
        serve(blob_url, blob);
        serve(url("movie.bin"), next);
        protocol::Manifest manifest;
        // The reference carries size and hash of the encoded index, so both have to be taken from
        // the very text that is served.
        manifest.client_index =
            protocol::IndexReference{index_url, index_text.size(), blake3_of(index_text)};
        patcher->with([&](Patcher& p) {
            p.pending_patches = {protocol::PatchEntry{protocol::FilePatch{
                2, "data/movie.bin", url("movie.bin"), blake3_of(next), size, std::nullopt, {}}}};
            p.manifest = manifest;
        });
        platform::DeferredRemovals removals;
        auto applied = apply_patches(patcher, m_progress, client, hasher,
                                     net::download_client_options(), removals);
        ASSERT_TRUE(applied) << applied.error().message();
        // An address that was never asked has no entry in the map yet; the lookup adds one with 0,
        // which is the count expected then.
        EXPECT_EQ(sent[blob_url], c.blob_bytes);
        EXPECT_EQ(sent[url("movie.bin")], c.whole_bytes);
        // Hashes the file on the disk directly and not through the hasher of the run, so a wrong
        // value held there could not hide a wrong file.
        auto hash = hashing::compute_file_hash(dir / "data/movie.bin");
        ASSERT_TRUE(hash) << hash.error().message();
        EXPECT_EQ(*hash, blake3_of(next));
        EXPECT_EQ(protocol::load_state(dir.path()).last_applied_patch_id, 2u);
        // Whichever way the file was brought up to date, neither the download nor the partly
        // repaired copy may stay beside it.
        for (const char* left : {"data/movie.bin.download", "data/movie.bin.repair-part"})
            EXPECT_FALSE(std::filesystem::exists(dir / left)) << left;
    }
}

TEST(PlanSteps, MergesAnArchivesPatchesUntilAnEntryTouchesItAndKnowsWhoTouchesItLast) {
    // The size counts only against the byte limit given to plan_steps, so the default of 10 keeps
    // the other cases well below the 100 used here.
    auto grf = [](std::uint32_t id, const char* target, std::uint64_t size = 10) {
        return protocol::PatchEntry{protocol::GrfPatch{id, target, "u", "h", size, std::nullopt}};
    };
    auto file = [](std::uint32_t id, const char* path) {
        return protocol::PatchEntry{protocol::FilePatch{id, path, "u", "h", 1, std::nullopt, {}}};
    };
    auto remove = [](std::uint32_t id, const char* path) {
        return protocol::PatchEntry{protocol::DeleteFile{id, path}};
    };
    using Steps = std::vector<std::vector<std::size_t>>;
    struct Case {
        const char* what;
        std::vector<protocol::PatchEntry> entries;
        // Holds positions in the list of entries and not IDs. {0, 3} means that the first and the
        // fourth entry are carried out as one step.
        Steps steps;
        std::vector<bool> last; // touches_last of each entry
    };
    // A patch joins the earlier step of its archive as long as no other kind of entry touches that
    // path between them. Paths count as equal whatever their case and with a leading "./", so
    // "DATA.GRF" and "./data.grf" both split the merge. At the limit of 100 bytes, 60 + 40 still
    // fit exactly, and the next single byte starts a new step.
    std::vector<Case> cases = {
        {"others between",
         {grf(1, "data.grf"), file(2, "a.txt"), grf(3, "rdata.grf"), grf(4, "data.grf")},
         {{0, 3}, {1}, {2}},
         {false, true, true, true}},
        {"a file of the archive's path",
         {grf(1, "data.grf"), file(2, "DATA.GRF"), grf(3, "data.grf")},
         {{0}, {1}, {2}},
         {false, false, true}},
        {"a deletion of it, spelt another way",
         {grf(1, "data.grf"), remove(2, "./data.grf"), grf(3, "data.grf")},
         {{0}, {1}, {2}},
         {false, false, true}},
        {"two archives interleaved",
         {grf(1, "a.grf"), grf(2, "b.grf"), grf(3, "a.grf"), grf(4, "b.grf")},
         {{0, 2}, {1, 3}},
         {false, false, true, true}},
        {"the byte limit",
         {grf(1, "data.grf", 60), grf(2, "data.grf", 40), grf(3, "data.grf", 1)},
         {{0, 1}, {2}},
         {false, false, true}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_steps(c.entries, 100), c.steps) << c.what;
        // The answer depends on the entry's path and not on its step: of the patches with 60, 40
        // and 1 bytes only the third is the last to touch the archive.
        for (std::size_t i = 0; i < c.entries.size(); ++i)
            EXPECT_EQ(touches_last(c.entries, i), c.last[i]) << c.what << ", entry " << i;
    }
}

} // namespace
} // namespace qv::update
