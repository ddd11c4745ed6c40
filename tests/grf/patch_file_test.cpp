/*
 * Pins down the JSON form of a GRF patch in both directions. The reading tests feed documents to
 * parse_grf_patch, or to read_grf_patch_file through a file, and check the values or the error
 * texts. The writing tests take PatchFileWriter through create, one add per file and a finish with
 * the deletions, then check the bytes written and read them back. The file appears at its path
 * with a successful finish, so a refused name or an abandoned writer leaves nothing there.
 */
#include "grf/patch_file.hpp"
#include "support/grf_builder.hpp"
#include "support/system_texts.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace qv::grf {
namespace {

struct ParseCase {
    std::string document;
    std::string error; // empty: must parse
};

TEST(ParseGrfPatch, AppliesTheReadingRules) {
    // A patch or an entry may be an object or an array by position; "delete" may be left out but
    // not be null. Unknown keys may repeat and known ones may not, yet two entries may share a
    // path. 4294967295 and 255 are the highest values of u32 and u8. "QR==" is refused because R
    // stands for 17, 010001 in binary: a single byte uses the top two of these bits, so the low
    // four must be zero. The message names R by its character code, 82.
    const ParseCase cases[] = {
        {R"({"version": 1, "files": []})", ""},
        {R"({"files": [], "version": 4294967295, "delete": ["a\\b"]})", ""},
        {R"({"version": 1, "files": [{"path": "a", "data": "", "flags": 0}]})", ""},
        {R"({"version": 1, "files": [{"flags": 255, "data": "QQ==", "path": "a"}]})", ""},
        {R"([1, []])", ""},
        {R"([1, [["a", "QQ==", 1]], ["x"]])", ""},
        {R"({"version": 1, "files": [["a", "QQ==", 1]], "delete": []})", ""},
        // unknown keys are skipped at both levels, also when they repeat
        {R"({"version": 1, "x": {"y": [1, null]}, "x": 2, "files": [{"path": "a", "data": "",
            "flags": 1, "extra": {"data": 5}}]})",
         ""},
        {R"({"version": 1, "files": [{"path": "a", "data": "", "flags": 1},
                                     {"path": "a", "data": "QQ==", "flags": 2}]})",
         ""},
        // required keys, types, ranges
        {R"({"files": []})", "missing field `version`"},
        {R"({"version": 1})", "missing field `files`"},
        {R"({"version": 1, "files": null})", "invalid type: null, expected a sequence"},
        {R"({"version": 1, "files": [], "delete": null})",
         "invalid type: null, expected a sequence"},
        {R"({"version": -1, "files": []})", "invalid value: integer `-1`, expected u32"},
        {R"({"version": "1", "files": []})", R"(invalid type: string "1", expected u32)"},
        {R"({"version": 1.0, "files": []})", "invalid type: floating point `1`, expected u32"},
        {R"({"version": 1, "files": [{"path": "a", "data": "", "flags": 256}]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"version": 1, "files": [{"path": "a", "data": "", "flags": -1}]})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"version": 1, "files": [{"path": "a", "data": ""}]})", "missing field `flags`"},
        {R"({"version": 1, "files": [{"path": "a", "data": null, "flags": 1}]})",
         "invalid type: null, expected a base64 string"},
        {R"({"version": 1, "files": [{"path": 1, "data": "", "flags": 1}]})",
         "invalid type: integer `1`, expected a string"},
        // repeated known keys
        {R"({"version": 1, "version": 1, "files": []})", "duplicate field `version`"},
        {R"({"version": 1, "files": [{"path": "a", "path": "b", "data": "", "flags": 1}]})",
         "duplicate field `path`"},
        // array forms: exact lengths
        {R"([1])", "missing field `files`"},
        {R"([1, [], [], 4])", "invalid length 4, expected struct GrfPatchFile with 3 elements"},
        {R"({"version": 1, "files": [["a", "QQ=="]]})", "missing field `flags`"},
        {R"({"version": 1, "files": [["a", "QQ==", 1, 2]]})",
         "invalid length 4, expected struct PatchFileEntry with 3 elements"},
        // base64 failures are the parse's failures
        {R"({"version": 1, "files": [{"path": "a", "data": "QQ", "flags": 1}]})",
         "Invalid padding"},
        {R"({"version": 1, "files": [{"path": "a", "data": "QR==", "flags": 1}]})",
         "Invalid last symbol 82, offset 1."},
        {R"({"version": 1, "files": [{"path": "a", "data": "QUJD\nQQ==", "flags": 1}]})",
         "Invalid symbol 10, offset 4."},
        {R"([1, [["a", "Q", 1]]])", "Invalid input length: 1"},
    };
    for (const ParseCase& c : cases) {
        auto patch = parse_grf_patch(c.document);
        // An empty error asks for success. Failures are compared by their whole text, so a change
        // of wording in the parser shows up here.
        if (c.error.empty()) {
            EXPECT_TRUE(patch) << c.document << "\n" << patch.error().message();
        } else {
            ASSERT_FALSE(patch) << c.document;
            EXPECT_EQ(patch.error().message(), c.error) << c.document;
        }
    }
}

TEST(ParseGrfPatch, RefusesTextAroundTheDocument) {
    EXPECT_FALSE(parse_grf_patch(R"({"version": 1, "files": []} x)"));
    EXPECT_FALSE(parse_grf_patch(R"({"version": 1, "files": []}{})"));
    // Spaces and line breaks around the value are accepted, as shown below, but a UTF-8 byte order
    // mark is not.
    EXPECT_FALSE(parse_grf_patch("\xEF\xBB\xBF{\"version\": 1, \"files\": []}"));
    EXPECT_FALSE(parse_grf_patch(""));
    EXPECT_TRUE(parse_grf_patch(" \n{\"version\": 1, \"files\": []}\r\n "));

    using namespace std::string_literals;
    // The s suffix makes this a std::string, so + '\0' appends a NUL; on a plain literal it would
    // add zero to a pointer and the NUL would be lost. The document before it takes bytes 0 to 26,
    // so the NUL is byte 27, as the message below says.
    const std::string after_nul = R"({"version": 1, "files": []})"s + '\0' + R"({"version": 2})";
    EXPECT_FALSE(parse_grf_patch(after_nul));
    test::TempDir dir;
    test::write_text(dir / "patch.json", after_nul);
    auto read = read_grf_patch_file(dir / "patch.json");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(),
              "syntax error at byte 27: a NUL byte after the value; expected end of input");
}

TEST(ParseGrfPatch, KeepsEntriesAndDeletionsInOrder) {
    // Gives "delete" before "files", mixes both entry forms and repeats the path a: the order of
    // keys must not matter, and the parser must not fold entries by path.
    auto patch = parse_grf_patch(R"({"version": 7, "delete": ["x", "y"], "files": [
        {"path": "a", "data": "QUJD", "flags": 1}, ["b", "", 255], {"path": "a", "data": "QQ==",
        "flags": 2}]})");
    ASSERT_TRUE(patch) << patch.error().message();
    EXPECT_EQ(patch->version, 7u);
    ASSERT_EQ(patch->files.size(), 3u);
    EXPECT_EQ(patch->files[0].path, "a");
    EXPECT_EQ(std::string(patch->files[0].data.begin(), patch->files[0].data.end()), "ABC");
    EXPECT_EQ(patch->files[1].path, "b");
    EXPECT_TRUE(patch->files[1].data.empty());
    EXPECT_EQ(patch->files[1].flags, 255u);
    EXPECT_EQ(patch->files[2].flags, 2u);
    EXPECT_EQ(patch->deletions, (std::vector<std::string>{"x", "y"}));
}

TEST(ReadGrfPatchFile, StreamsLargeFilesAndReportsMissingOnes) {
    test::TempDir dir;
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats after 251 bytes, a prime, so it does not line up with blocks of a power
    // of two, and a block lost or swapped in streaming shows. The 3,145,745 bytes leave 2 over
    // when divided by 3, so the base64 text also ends in one padding sign.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 % 251);
    test::write_text(dir / "patch.json",
                     test::patch_json({{"big", big, 1}, {"small", "s", 2}}, {"gone"}));
    auto patch = read_grf_patch_file(dir / "patch.json");
    ASSERT_TRUE(patch) << patch.error().message();
    ASSERT_EQ(patch->files.size(), 2u);
    EXPECT_EQ(std::string(patch->files[0].data.begin(), patch->files[0].data.end()), big);
    EXPECT_EQ(patch->deletions, std::vector<std::string>{"gone"});

    auto missing = read_grf_patch_file(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), test::missing_file_text());
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(PatchFileWriter, WritesTheCompactObjectForm) {
    struct WriterCase {
        std::vector<PatchFileEntry> files;
        std::vector<std::string> deletions;
        std::string text;
    };
    const WriterCase cases[] = {
        {{}, {}, R"({"version":1,"files":[],"delete":[]})"},
        {{{"a", bytes_of("ABC"), 1}},
         {},
         R"({"version":1,"files":[{"path":"a","data":"QUJD","flags":1}],"delete":[]})"},
        {{{"data\\x \"y\".txt", {}, 0}, {"\xea\xb0\x80", bytes_of("A"), 255}},
         {"old\\z", "\xea\xb0\x81"},
         R"({"version":1,"files":[{"path":"data\\x \"y\".txt","data":"","flags":0},)"
         R"({"path":")"
         "\xea\xb0\x80"
         R"(","data":"QQ==","flags":255}],)"
         R"("delete":["old\\z",")"
         "\xea\xb0\x81"
         R"("]})"},
    };
    for (const WriterCase& c : cases) {
        test::TempDir dir;
        auto writer = PatchFileWriter::create(dir / "patch.json");
        ASSERT_TRUE(writer) << writer.error().message();
        for (const PatchFileEntry& file : c.files)
            ASSERT_TRUE(writer->add(file.path, file.data, file.flags));
        EXPECT_EQ(writer->file_count(), c.files.size());
        ASSERT_TRUE(writer->finish(c.deletions));
        EXPECT_EQ(test::read_text(dir / "patch.json"), c.text);

        // What the writer wrote reads back as the same patch.
        auto read = read_grf_patch_file(dir / "patch.json");
        ASSERT_TRUE(read) << read.error().message();
        // The version is not an argument of the writer, which puts 1 into the file.
        EXPECT_EQ(read->version, 1u);
        ASSERT_EQ(read->files.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(read->files[i].path, c.files[i].path);
            EXPECT_EQ(read->files[i].data, c.files[i].data);
            EXPECT_EQ(read->files[i].flags, c.files[i].flags);
        }
        EXPECT_EQ(read->deletions, c.deletions);
    }
}

TEST(PatchFileWriter, RefusesNamesThatAreNotUtf8) {
    test::TempDir dir;
    auto writer = PatchFileWriter::create(dir / "patch.json");
    ASSERT_TRUE(writer);
    // 0xff does not occur in UTF-8, and the 0xc3 below opens a two-byte sequence that is cut off.
    // Deletions are handed over in finish, so their names are checked there, while add checks the
    // files' names. The messages spell such a byte out, as \xff.
    auto added = writer->add("data\\bad\xff.txt", bytes_of("x"), 1);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "The name data\\bad\\xff.txt is not valid UTF-8, which a "
                                       "GRF patch file cannot hold: rename it");
    auto finished = writer->finish({"gone\xc3"});
    ASSERT_FALSE(finished);
    EXPECT_NE(finished.error().message().find("gone\\xc3 is not valid UTF-8"), std::string::npos)
        << finished.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "patch.json"));
}

TEST(PatchFileWriter, LeavesNothingAtThePathUntilFinished) {
    test::TempDir dir;
    {
        // The writer goes out of scope without finish, and its destruction has to leave no
        // patch.json.tmp behind either, so a caller that gives up halfway needs no clean-up of its
        // own.
        auto writer = PatchFileWriter::create(dir / "patch.json");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->add("a", bytes_of("content"), 1));
        EXPECT_FALSE(std::filesystem::exists(dir / "patch.json"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "patch.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "patch.json.tmp"));
}

} // namespace
} // namespace qv::grf
