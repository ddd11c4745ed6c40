// quorvane-tool grf: build an archive from a folder, patch it, and get the files back.
#include "support/command.hpp"
#include "support/grf_builder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace {

// Runs the built quorvane-tool through the shell, as an operator would, and checks its exit
// status, its messages and the files it leaves or does not leave. Every test passes its commands
// through run_tool(), which joins standard error to the output so that error texts can be searched
// too. Arguments reach the shell as they are, so a backslash in them needs quotes. Each test works
// in a temporary folder of its own. Archives come from the tool itself or, where odd names or
// false sizes are needed, from TestArchive.
int run_tool(const std::string& arguments, std::string* output = nullptr) {
    auto result = qv::test::run_command(std::string(QV_TOOL_BINARY) + " " + arguments + " 2>&1");
    if (output != nullptr)
        *output = result.output;
    return result.status;
}

TEST(ToolGrf, CreatePatchApplyExtract) {
    qv::test::TempDir dir;
    std::string d = dir.path().string();
    qv::test::write_text(dir / "src/data/a.txt", "alpha");
    // The three bytes are one Korean syllable in UTF-8. The name has to come back the same from
    // the listing and from the extracted folder.
    qv::test::write_text(dir / "src/data/\xea\xb0\x80.txt", "korean name");
    qv::test::write_text(dir / "src/data/sub/b.bin", std::string(70000, '\x01'));
    // The same path as a file in src, so this replaces an entry, while c.txt adds one.
    qv::test::write_text(dir / "add/data/a.txt", "ALPHA");
    qv::test::write_text(dir / "add/data/c.txt", "charlie");

    ASSERT_EQ(run_tool("grf create " + d + "/data.grf " + d + "/src"), 0);
    // The single quotes keep the shell from swallowing the backslashes of the archive name.
    ASSERT_EQ(run_tool("grf make-patch " + d + "/patch.json --add " + d + "/add --delete " +
                       "'data\\sub\\b.bin'"),
              0);
    std::string log;
    // Three entries at first; a.txt is replaced, c.txt added and b.bin deleted, so 3 + 1 - 1 = 3
    // remain.
    ASSERT_EQ(run_tool("grf apply " + d + "/data.grf " + d + "/patch.json", &log), 0) << log;
    // One line by default; the merge step's own account with --verbose.
    EXPECT_NE(log.find("/patch.json to " + d + "/data.grf: it holds 3 entries now"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("GRF PATCHING COMPLETED"), std::string::npos) << log;
    // The same patch a second time: it must also succeed when b.bin is already gone and the added
    // files are already there.
    ASSERT_EQ(run_tool("grf apply --verbose " + d + "/data.grf " + d + "/patch.json", &log), 0);
    EXPECT_NE(log.find("\u2713 GRF PATCHING COMPLETED SUCCESSFULLY"), std::string::npos) << log;

    std::string listing;
    ASSERT_EQ(run_tool("grf list " + d + "/data.grf", &listing), 0);
    EXPECT_NE(listing.find("data\\\xea\xb0\x80.txt"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("b.bin"), std::string::npos);

    // The backslashes in the stored names become folders on disk.
    ASSERT_EQ(run_tool("grf extract " + d + "/data.grf " + d + "/out"), 0);
    EXPECT_EQ(qv::test::read_text(dir / "out/data/a.txt"), "ALPHA");
    EXPECT_EQ(qv::test::read_text(dir / "out/data/c.txt"), "charlie");
    EXPECT_EQ(qv::test::read_text(dir / "out/data/\xea\xb0\x80.txt"), "korean name");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/data/sub/b.bin"));

    // The patch between the archive before and after, found by diff, does the same.
    ASSERT_EQ(run_tool("grf create " + d + "/old.grf " + d + "/src"), 0);
    std::string summary;
    ASSERT_EQ(
        run_tool("grf diff " + d + "/old.grf " + d + "/data.grf -o " + d + "/diff.json", &summary),
        0)
        << summary;
    // In the order of the counts: a.txt, c.txt, b.bin and the Korean name.
    EXPECT_NE(summary.find("1 changed, 1 added, 1 deleted, 1 unchanged"), std::string::npos)
        << summary;
    ASSERT_EQ(run_tool("grf apply " + d + "/old.grf " + d + "/diff.json", &log), 0) << log;
    std::string patched;
    ASSERT_EQ(run_tool("grf list " + d + "/old.grf", &patched), 0);
    // Takes what follows the last space of each line, so it relies on names without spaces. A line
    // with no space is kept whole, because npos + 1 is 0. The multiset ignores the order of the
    // entries but still counts a name that is listed twice.
    auto names = [](const std::string& text) {
        std::multiset<std::string> lines;
        for (std::size_t at = 0; at < text.size();) {
            // For a last line without a newline this is npos; substr() then stops at the end of
            // the text and the loop is ended below.
            std::size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            lines.insert(line.substr(line.rfind(' ') + 1));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    };
    // The old archive patched with the diff must list the same names as the archive that the diff
    // was aimed at.
    EXPECT_EQ(names(patched), names(listing));
}

TEST(ToolGrf, DiffAndMakePatchWriteTheSameFileForTheSameChange) {
    // The diff from an empty archive to one made from a folder adds what make-patch --add adds.
    qv::test::TempDir dir;
    std::string d = dir.path().string();
    qv::test::write_text(dir / "src/data/a.txt", "alpha");
    qv::test::write_text(dir / "src/data/\xea\xb0\x80.txt", "korean \"name\"\n");
    qv::test::write_text(dir / "src/data/sub/b.bin", std::string(70000, '\x01'));
    // An archive of an empty folder is the empty starting point, so the diff can only contain
    // additions.
    std::filesystem::create_directories(dir / "empty");

    std::string output;
    ASSERT_EQ(run_tool("grf create " + d + "/old.grf " + d + "/empty", &output), 0) << output;
    ASSERT_EQ(run_tool("grf create " + d + "/new.grf " + d + "/src", &output), 0) << output;
    ASSERT_EQ(
        run_tool("grf diff " + d + "/old.grf " + d + "/new.grf -o " + d + "/diff.json", &output), 0)
        << output;
    ASSERT_EQ(run_tool("grf make-patch " + d + "/made.json --add " + d + "/src", &output), 0)
        << output;
    std::string made = qv::test::read_text(dir / "made.json");
    // Compared byte for byte, so the order of the files and the formatting must agree as well, not
    // just the content.
    EXPECT_EQ(qv::test::read_text(dir / "diff.json"), made);
    // Pins the start of the format, because two files that are wrong in the same way would pass
    // the comparison above. The doubled backslash is JSON's escape for a single one.
    EXPECT_TRUE(made.starts_with(R"({"version":1,"files":[{"path":"data\\a.txt","data")")) << made;
}

TEST(ToolGrf, MakePatchRefusesAFileNameThatIsNotUtf8) {
    // A Linux file name can be any bytes; a patch file holds UTF-8 text only.
    qv::test::TempDir dir;
    std::string d = dir.path().string();
    // The byte 0xFF never occurs in UTF-8.
    qv::test::write_text(dir / "add/data/bad\xff.txt", "x");
    std::string output;
    EXPECT_EQ(run_tool("grf make-patch " + d + "/patch.json --add " + d + "/add", &output), 1);
    // The message shows the bad byte as the visible text \xff, so the output stays readable.
    EXPECT_NE(output.find("The name data\\bad\\xff.txt is not valid UTF-8"), std::string::npos)
        << output;
    // Neither the patch nor its temporary file may stay behind after the refusal.
    EXPECT_FALSE(std::filesystem::exists(dir / "patch.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "patch.json.tmp"));
}

TEST(ToolGrf, ExtractTrustsNeitherSizesNorTheOutputFolder) {
    qv::test::TempDir dir;
    std::string d = dir.path().string();
    qv::test::write_text(dir / "elsewhere/keep.txt", "precious");
    std::filesystem::create_directories(dir / "out");
    // Inside the output folder, "data" leads to another folder, so data\keep.txt would land on
    // elsewhere/keep.txt.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "out/data");
    // The entry claims 4294967280 compressed bytes in a file of hardly any size. The tool has to
    // report it as cut short.
    qv::test::write_text(
        dir / "lying.grf",
        qv::test::TestArchive{
            .entries = {{.name = "big.txt", .content = "x", .compressed_size = 0xFFFFFFF0u}}}
            .bytes());
    qv::test::write_text(
        dir / "fine.grf",
        qv::test::TestArchive{.entries = {{.name = "data\\keep.txt", .content = "replaced"}}}
            .bytes());
    std::string output;
    EXPECT_EQ(run_tool("grf extract " + d + "/lying.grf " + d + "/out", &output), 1);
    EXPECT_NE(output.find("big.txt is cut short"), std::string::npos) << output;
    EXPECT_EQ(run_tool("grf extract " + d + "/fine.grf " + d + "/out", &output), 1);
    EXPECT_NE(output.find("refusing to extract through the link"), std::string::npos) << output;
    // The file behind the link keeps its content, and the next check shows that no temporary file
    // was written through the link either.
    EXPECT_EQ(qv::test::read_text(dir / "elsewhere/keep.txt"), "precious");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/keep.txt.tmp"));
}

TEST(ToolGrf, CreateRefusesTwoFilesOfOneStoredName) {
    // EUC-KR has no "é": it is stored as "&#233;", the name of the other file.
    qv::test::TempDir dir;
    std::string d = dir.path().string();
    // The two bytes are é in UTF-8, U+00E9, which is 233 in decimal; hence the stored form &#233;.
    qv::test::write_text(dir / "src/data/\xc3\xa9.txt", "accented");
    qv::test::write_text(dir / "src/data/&#233;.txt", "spelt out");
    // Both commands turn file names into stored names, so both have to notice the clash.
    for (std::string command : {"grf create " + d + "/data.grf " + d + "/src",
                                "grf make-patch " + d + "/patch.json --add " + d + "/src"}) {
        std::string output;
        EXPECT_EQ(run_tool(command, &output), 1) << command;
        // The message must name both files on disk as well as the stored name they share, so the
        // operator knows which to rename.
        EXPECT_NE(output.find(d + "/src/data/\xc3\xa9.txt"), std::string::npos) << output;
        EXPECT_NE(output.find(d + "/src/data/&#233;.txt"), std::string::npos) << output;
        EXPECT_NE(output.find("would both be stored as data\\&#233;.txt"), std::string::npos)
            << output;
    }
    // The clash is found before any result is left under the requested names.
    EXPECT_FALSE(std::filesystem::exists(dir / "data.grf"));
    EXPECT_FALSE(std::filesystem::exists(dir / "patch.json"));
}

TEST(ToolGrf, ExtractNeverWritesOneFileOverAnother) {
    struct Case {
        std::string first, second; // raw archive names that become one path
    };
    // The pairs differ in their separator, in a "." step, in a ".." step that cancels the folder
    // before it, and in bytes that can't be decoded. The first pair becomes data/a.txt twice, the
    // third a.txt twice.
    const Case cases[] = {
        {"data\\a.txt", "data/a.txt"},
        {"data\\a.txt", "data\\.\\a.txt"},
        {"x\\..\\a.txt", "a.txt"},
        {"\x80.txt", "\xff.txt"}, // both unreadable as EUC-KR: shown as U+FFFD
    };
    for (const Case& c : cases) {
        // A new folder for each pair, so nothing left by one case can affect the next.
        qv::test::TempDir dir;
        std::string d = dir.path().string();
        qv::test::write_text(
            dir / "two.grf",
            qv::test::TestArchive{.entries = {{.name = c.first, .content = "one"},
                                              {.name = c.second, .content = "two"}}}
                .bytes());
        std::string output;
        // The clash must be found before the first entry is written: the check below wants an
        // output folder that is absent or empty, so not even "one" may have been extracted.
        EXPECT_EQ(run_tool("grf extract " + d + "/two.grf " + d + "/out", &output), 1) << c.second;
        EXPECT_NE(output.find("would both be written to"), std::string::npos) << output;
        // Nothing is written at all.
        EXPECT_FALSE(std::filesystem::exists(dir / "out") &&
                     !std::filesystem::is_empty(dir / "out"))
            << c.second;
    }
}

TEST(ToolGrf, ExtractReplacesFilesOfTheFolderOnlyWhenAskedTo) {
    qv::test::TempDir dir;
    std::string d = dir.path().string();
    qv::test::write_text(dir / "out/data/a.txt", "mine");
    // The obvious name for a temporary file of b.txt, already taken by a file of the operator.
    qv::test::write_text(dir / "out/data/b.txt.tmp", "mine too");
    // b.txt comes before the entry that clashes, so a tool that checked each file only when
    // writing it would leave b.txt behind. The third entry has the name that a temporary file of
    // a.txt might take.
    qv::test::write_text(
        dir / "data.grf",
        qv::test::TestArchive{.entries = {{.name = "data\\b.txt", .content = "b"},
                                          {.name = "data\\a.txt", .content = "a"},
                                          {.name = "data\\a.txt.tmp", .content = "a's neighbour"}}}
            .bytes());
    std::string output;
    EXPECT_EQ(run_tool("grf extract " + d + "/data.grf " + d + "/out", &output), 1);
    EXPECT_NE(output.find("refusing to extract data\\a.txt: " + d +
                          "/out/data/a.txt already exists (pass --overwrite"),
              std::string::npos)
        << output;
    EXPECT_EQ(qv::test::read_text(dir / "out/data/a.txt"), "mine");
    // The refusal over a.txt stops the whole extraction, including the entry listed before it.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/data/b.txt"));

    ASSERT_EQ(run_tool("grf extract --overwrite " + d + "/data.grf " + d + "/out", &output), 0)
        << output;
    EXPECT_EQ(qv::test::read_text(dir / "out/data/a.txt"), "a");
    EXPECT_EQ(qv::test::read_text(dir / "out/data/b.txt"), "b");
    // Writing a.txt must neither overwrite nor remove this entry's file.
    EXPECT_EQ(qv::test::read_text(dir / "out/data/a.txt.tmp"), "a's neighbour");
    // The temporary file of b.txt went elsewhere than the operator's own file of that name.
    EXPECT_EQ(qv::test::read_text(dir / "out/data/b.txt.tmp"), "mine too");
    // Exactly a.txt, a.txt.tmp, b.txt and b.txt.tmp, so no temporary file of the tool is left
    // over. The empty braces make the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out/data"), {}), 4);
}

TEST(ToolGrf, ExitStatusesTellFailureFromMisuse) {
    qv::test::TempDir dir;
    std::string output;
    // Status 1 means that a well-formed command failed in its work; status 2, further down, that
    // the command itself was wrong.
    EXPECT_EQ(run_tool("grf list " + dir.path().string() + "/missing.grf", &output), 1);
    EXPECT_NE(output.find("Error: Failed to open GRF: "), std::string::npos) << output;
    EXPECT_NE(output.find("missing.grf: caused by: "), std::string::npos) << output;
    // Every failure names the operator's file it is about.
    qv::test::write_text(dir / "notes.txt", "not an archive");
    // Each command is paired with the start of its error. The system's reason after the last colon
    // varies and is left out, except for notes.txt, where the text is the tool's own.
    const std::pair<std::string, std::string> named[] = {
        {"grf list " + (dir / "notes.txt").string(),
         "Error: " + (dir / "notes.txt").string() +
             " is not a GRF archive (unexpected end of file)"},
        {"hash " + (dir / "missing.bin").string(),
         "Error: cannot hash " + (dir / "missing.bin").string() + ": "},
        {"manifest show " + (dir / "missing.json").string(),
         "Error: cannot read " + (dir / "missing.json").string() + ": "},
        {"serve " + dir.path().string() + " --config " + (dir / "missing.json").string(),
         "Error: the service config " + (dir / "missing.json").string() + ": "},
    };
    for (const auto& [command, error] : named) {
        EXPECT_EQ(run_tool(command, &output), 1) << command;
        EXPECT_NE(output.find(error), std::string::npos) << output;
    }
    // A known command without its archive is misuse as well.
    EXPECT_EQ(run_tool("grf list"), 2);
    EXPECT_EQ(run_tool("grf frobnicate x", &output), 2);
    EXPECT_NE(output.find("quorvane-tool grf: unknown command 'frobnicate'\nCommands:"),
              std::string::npos)
        << output;
    // The list of commands follows the error, so the operator sees what could have been meant.
    EXPECT_NE(output.find("  diff\n"), std::string::npos) << output;
    EXPECT_EQ(run_tool("relase", &output), 2);
    // A near miss gets a suggestion, unlike "frobnicate" above, where the message goes straight on
    // to the list.
    EXPECT_NE(output.find("quorvane-tool: unknown command 'relase' (did you mean "
                          "release?)\nCommands:\n  grf\n"),
              std::string::npos)
        << output;
    // A misspelt option is told as such, with the nearest one, not as a required one missing.
    EXPECT_EQ(run_tool("manifest add-file m.json --pth a --local b --base-url c", &output), 2);
    EXPECT_NE(output.find("quorvane-tool manifest add-file: unknown option '--pth' (did you "
                          "mean --path?); see quorvane-tool manifest add-file --help"),
              std::string::npos)
        << output;
    // The same command with the option left out altogether: only now is it reported as required.
    EXPECT_EQ(run_tool("manifest add-file m.json --local b --base-url c", &output), 2);
    EXPECT_NE(output.find("--path is required"), std::string::npos) << output;
    EXPECT_EQ(run_tool("hash --frobnicate", &output), 2);
    // No option is close to this one, so "; see" follows directly with no suggestion in between.
    EXPECT_NE(output.find("unknown option '--frobnicate'; see"), std::string::npos) << output;
    EXPECT_EQ(run_tool("--version", &output), 0);
    // Only the major version is fixed here, so this check has to change when that number does.
    EXPECT_NE(output.find("quorvane-tool 1."), std::string::npos) << output;
    // Calling the tool with no command at all counts as misuse, not as a request for help.
    EXPECT_EQ(run_tool(""), 2);
}

} // namespace
