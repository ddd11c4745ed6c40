/*
 * Holds the manifest decoder and encoder to their contract, mostly by decoding JSON texts and
 * comparing the resulting Manifest or the error message. The decoder treats faults in two ways. A
 * bad patch entry, path, grf_layout or download_limit refuses the whole manifest, while bad
 * mirrors, delta lists or news are dropped and the rest is kept. LogCapture shows the warnings
 * that go with such drops. The encoder is checked by reading its output back and by comparing
 * exact texts.
 */
#include "protocol/manifest.hpp"
#include "support/log_capture.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qv::protocol {
namespace {

// Doubled braces are fmt's way to write one brace. entry(1) gives a delete entry for old1.txt, and
// extra goes in before the closing brace, so it must bring its own leading comma.
std::string entry(std::uint64_t id, const std::string& extra = "") {
    return fmt::format(R"({{"type": "delete", "id": {}, "path": "old{}.txt"{}}})", id, id, extra);
}

// Here patches is the bare inside of the array, with entries separated by commas, and extra is
// further top-level members starting with a comma.
std::string manifest_with(const std::string& patches, const std::string& extra = "") {
    return fmt::format(R"({{"version": "1.0", "patches": [{}]{}}})", patches, extra);
}

TEST(DecodeManifest, ReadsEveryVariantAndIgnoresExtraKeys) {
    // The numbers sit on the edge of their types: 18446744073709551615 is the largest 64-bit size
    // and 4294967295 the largest 32-bit id, while 0 is a valid id and size. The "type" member need
    // not come first, and null for news or signature reads as if the member were left out.
    auto manifest = decode_manifest(R"({
        "version": "2.1", "extra": {"x": 1}, "news": null,
        "patches": [
          {"id": 3, "type": "file", "path": "data/a.txt", "url": "https://h/a", "hash": "AB",
           "size": 18446744073709551615, "more": true},
          {"type": "grf", "id": 4294967295, "target_grf": "data.grf", "patch_url": "https://h/p",
           "patch_hash": "cd", "patch_size": 0, "signature": "sig"},
          {"type": "delete", "id": 0, "path": "gone.txt", "signature": null}],
        "file_hashes": {"Quorvane.exe": ["aa", "bb"], "data.grf": []}})");
    ASSERT_TRUE(manifest) << manifest.error().message();
    EXPECT_EQ(manifest->version, "2.1");
    ASSERT_EQ(manifest->patches.size(), 3u);
    const auto& file = std::get<FilePatch>(manifest->patches[0].value);
    EXPECT_EQ(file.size, 18446744073709551615u);
    EXPECT_FALSE(file.signature);
    const auto& grf = std::get<GrfPatch>(manifest->patches[1].value);
    EXPECT_EQ(grf.id, 4294967295u);
    EXPECT_EQ(grf.signature, "sig");
    EXPECT_EQ(manifest->patches[2].id(), 0u);
    EXPECT_EQ(manifest->file_hashes.at("Quorvane.exe"), (std::vector<std::string>{"aa", "bb"}));
    // Without "file_hashes" the manifest is still accepted and the map is empty.
    EXPECT_TRUE(decode_manifest(manifest_with(""))->file_hashes.empty());
}

TEST(DecodeManifest, RejectsTheWholeManifestForAnyBadEntry) {
    struct Case {
        std::string text;
        std::string error;
    };
    // One bad entry is enough even behind a good one, as in the row with entry(1) followed by id
    // -1. 4294967296 is one past the largest u32. The path rows cover a delete entry and a key of
    // file_hashes, since both name files in the game directory. In the last row a second complete
    // manifest follows a NUL byte, so the decoder has to look at the full length of the text and
    // not stop at the NUL.
    const Case cases[] = {
        {R"({"patches": []})", "missing field `version`"},
        {R"({"version": "1"})", "missing field `patches`"},
        {manifest_with(R"({"type": "zip", "id": 1, "path": "a"})"),
         "unknown variant `zip`, expected one of `file`, `grf`, `delete`"},
        {manifest_with(R"({"id": 1, "path": "a"})"), "missing field `type`"},
        {manifest_with(entry(1) + "," + R"({"type": "delete", "id": -1, "path": "a"})"),
         "invalid value: integer `-1`, expected u32"},
        {manifest_with(R"({"type": "delete", "id": 4294967296, "path": "a"})"),
         "invalid value: integer `4294967296`, expected u32"},
        {manifest_with(R"({"type": "delete", "id": 1.5, "path": "a"})"),
         "invalid type: floating point `1.5`, expected u32"},
        {manifest_with(R"({"type": "delete", "id": 1, "id": 2, "path": "a"})"),
         "duplicate field `id`"},
        {R"({"version": "1", "version": "2", "patches": []})", "duplicate field `version`"},
        {manifest_with(R"({"type": "file", "id": 1, "path": "a", "url": "u", "hash": "h"})"),
         "missing field `size`"},
        {manifest_with(R"({"type": "delete", "id": 1, "path": "../outside.txt"})"),
         "path ../outside.txt leads outside the game directory (../outside.txt leads outside its "
         "folder)"},
        {manifest_with(R"({"type": "delete", "id": 1, "path": "C:\\Windows\\x.dll"})"),
         "path C:\\Windows\\x.dll leads outside the game directory (C:\\Windows\\x.dll starts with "
         "a drive)"},
        {manifest_with("", R"(, "file_hashes": {"/etc/passwd": []})"),
         "path /etc/passwd leads outside the game directory (/etc/passwd is absolute)"},
        {"[", "syntax error"},
        {manifest_with(entry(1)) + '\0' + manifest_with(entry(2)),
         "a NUL byte after the value; expected end of input"},
    };
    for (const Case& c : cases) {
        auto manifest = decode_manifest(c.text);
        ASSERT_FALSE(manifest) << c.text;
        // The expected text may stand anywhere in the message, so the decoder is free to put a
        // position or context around it.
        EXPECT_TRUE(manifest.error().message().find(c.error) != std::string::npos)
            << manifest.error().message();
    }
}

TEST(DecodeManifest, TakesUsableMirrorsAndWarnsOfTheRest) {
    test::LogCapture capture;
    // Of the four mirrors for the first prefix one survives: the plain http one, the prefix itself
    // and the number 7 are dropped. A value that is not a list and a prefix with another scheme
    // lose their whole rule. An http prefix may have http mirrors, because nothing is downgraded
    // there.
    auto manifest = decode_manifest(R"({"version": "1", "patches": [], "mirrors": {
        "https://files.test/patches/": ["https://mirror.test/p/", "http://plain.test/p/",
                                        "https://files.test/patches/", 7],
        "https://files.test/": ["https://all.test/"],
        "https://files.test/other/": "https://not-a-list.test/",
        "ftp://old.test/": ["https://new.test/"],
        "http://plain.test/": ["https://secure.test/", "http://plain2.test/"]}})");
    ASSERT_TRUE(manifest) << manifest.error().message();
    // Prefixes sort by bytes, so "http:" comes before "https", as ':' is less than 's', and a
    // shorter prefix comes before a longer one that starts with it.
    std::vector<MirrorRule> expected = {
        // in the order of their prefixes
        {"http://plain.test/", {"https://secure.test/", "http://plain2.test/"}},
        {"https://files.test/", {"https://all.test/"}},
        {"https://files.test/patches/", {"https://mirror.test/p/"}}};
    EXPECT_EQ(manifest->mirrors, expected);
    for (const char* warning :
         {"The mirror http://plain.test/p/ of https://files.test/patches/ is not an https URL (a "
          "mirror of an https prefix must be one); ignoring it",
          "The mirror https://files.test/patches/ of https://files.test/patches/ is the prefix "
          "itself; ignoring it",
          "The mirror prefix ftp://old.test/ is not an http(s) URL; ignoring its mirrors"})
        EXPECT_TRUE(capture.contains(warning)) << warning;

    auto not_a_map = decode_manifest(R"({"version": "1", "patches": [], "mirrors": [1]})");
    ASSERT_TRUE(not_a_map); // mirrors only ever add servers: a bad one never costs the update
    EXPECT_TRUE(not_a_map->mirrors.empty());
}

TEST(DecodeManifest, ReadsAFileEntrysDeltasAndIgnoresAMalformedList) {
    // Left without its closing brace, so that a "delta" member can be added before the entry is
    // closed.
    const std::string file =
        R"({"type": "file", "id": 1, "path": "game.exe", "url": "u", "hash": "h", "size": 5)";
    auto good = decode_manifest(manifest_with(
        file + R"(, "delta": [{"from": "aa", "url": "https://h/d", "size": 3, "hash": "bb"}]})"));
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(std::get<FilePatch>(good->patches[0].value).deltas,
              (std::vector<FileDelta>{{"aa", "https://h/d", 3, "bb"}}));

    // In turn: not a list, a missing hash, a negative size, a repeated member and an element that
    // is not an object. The same kinds of fault in the patch entry itself would refuse the
    // manifest; here they cost only the deltas, because the full download in url still works.
    for (const char* list :
         {R"("x")", R"([{"from": "aa", "url": "u", "size": 3}])",
          R"([{"from": "aa", "url": "u", "size": -1, "hash": "bb"}])",
          R"([{"from": "aa", "from": "cc", "url": "u", "size": 3, "hash": "bb"}])", R"([7])"}) {
        // Made anew for each list, so a warning from an earlier round cannot satisfy the check.
        test::LogCapture capture;
        auto manifest = decode_manifest(manifest_with(file + R"(, "delta": )" + list + "}"));
        ASSERT_TRUE(manifest) << list << ": " << manifest.error().message();
        const auto& patch = std::get<FilePatch>(manifest->patches[0].value);
        EXPECT_TRUE(patch.deltas.empty()) << list;
        EXPECT_EQ(patch.url, "u") << list;
        EXPECT_TRUE(std::ranges::any_of(capture.messages(), [](const std::string& message) {
            return message.starts_with("The delta list of game.exe is not usable (") &&
                   message.ends_with("); ignoring it: the whole file is downloaded");
        })) << list;
    }
}

// Every member and variant, each optional one set (mirrors and file hashes in the order the
// decoder gives them: by key).
Manifest full_manifest() {
    // The two file entries and the two grf entries differ in whether the signature is set, and the
    // file entries also in whether they have deltas, so both states go through the encoder. A new
    // member of Manifest should get a value here that differs from its default, or the round trip
    // would not notice that it is lost.
    Manifest manifest;
    manifest.version = "2.1 \u00e9";
    manifest.patches = {
        {FilePatch{.id = 3,
                   .path = "data/a.txt",
                   .url = "https://h/a",
                   .hash = "ab",
                   .size = 18446744073709551615u,
                   .signature = "sig-a",
                   .deltas = {}}},
        {FilePatch{
            .id = 4,
            .path = "b.txt",
            .url = "https://h/b",
            .hash = "cd",
            .size = 0,
            .signature = std::nullopt,
            .deltas = {{std::string(64, '1'), "https://h/deltas/x", 12, std::string(64, '2')},
                       {std::string(64, '3'), "https://h/deltas/y", 0, "ff"}}}},
        {GrfPatch{.id = 4294967295u,
                  .target_grf = "data.grf",
                  .patch_url = "https://h/p",
                  .patch_hash = "ef",
                  .patch_size = 7,
                  .signature = "sig-p"}},
        {GrfPatch{.id = 5,
                  .target_grf = "other.grf",
                  .patch_url = "https://h/q",
                  .patch_hash = "01",
                  .patch_size = 8,
                  .signature = std::nullopt}},
        {DeleteFile{.id = 0, .path = "gone.txt"}},
    };
    // The line break and the quotes must be escaped in JSON and restored on reading.
    manifest.news = "Line one\nline \"two\"";
    manifest.file_hashes = {{"Quorvane.exe", {"aa", "bb"}}, {"data.grf", {}}};
    manifest.mirrors = {{"http://plain.test/", {"https://secure.test/", "http://plain2.test/"}},
                        {"https://files.test/", {"https://all.test/"}}};
    manifest.client_index =
        IndexReference{"https://files.test/client-index.json", 1234, std::string(64, 'a')};
    manifest.grf_layout = GrfLayout::InPlace;
    manifest.download_limit = "2MB";
    return manifest;
}

TEST(EncodeManifest, IsReadBackAsItWasWritten) {
    // The default Manifest covers the other end: an empty version, no entries and no optional
    // member. Its layout is not written, and the decoder's value for a missing grf_layout has to
    // match it.
    for (const Manifest& manifest : {full_manifest(), Manifest{}}) {
        auto decoded = decode_manifest(encode_manifest(manifest));
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, manifest);
    }
}

// The tool writes manifests through these: what players already hold must not change form.
TEST(EncodeManifest, WritesTheFormTheToolHasAlwaysPublished) {
    Manifest manifest;
    manifest.version = "1.0";
    // Empty patches and file_hashes are still written, while unset optional members leave no
    // trace. The text is indented by two spaces and ends with a line break.
    EXPECT_EQ(encode_manifest(manifest),
              "{\n  \"version\": \"1.0\",\n  \"patches\": [],\n  \"file_hashes\": {}\n}\n");
    // The order of the members is part of what is compared, with "type" first. A signature that is
    // not set and an empty delta list are left out, rather than written as null or [].
    const std::pair<PatchEntry, const char*> entries[] = {
        {{FilePatch{.id = 1,
                    .path = "a.txt",
                    .url = "https://h/a",
                    .hash = "ab",
                    .size = 2,
                    .signature = std::nullopt,
                    .deltas = {}}},
         R"({"type":"file","id":1,"path":"a.txt","url":"https://h/a","hash":"ab","size":2})"},
        {{GrfPatch{.id = 2,
                   .target_grf = "d.grf",
                   .patch_url = "https://h/p",
                   .patch_hash = "cd",
                   .patch_size = 3,
                   .signature = "s"}},
         R"({"type":"grf","id":2,"target_grf":"d.grf","patch_url":"https://h/p",)"
         R"("patch_hash":"cd","patch_size":3,"signature":"s"})"},
        {{DeleteFile{.id = 3, .path = "b.txt"}}, R"({"type":"delete","id":3,"path":"b.txt"})"},
    };
    for (const auto& [entry, text] : entries)
        EXPECT_EQ(encode_entry(entry).dump(), text);
    EXPECT_EQ(encode_index_reference({"https://h/i.json", 9, "ff"}).dump(),
              R"({"url":"https://h/i.json","size":9,"hash":"ff"})");
}

TEST(DecodeManifest, ReadsTheGrfLayoutAndRefusesOneItDoesNotKnow) {
    struct Case {
        const char* member;
        std::optional<GrfLayout> layout; // none: refused
    };
    // The match is exact, so "In-Place" is refused. A missing member means Rebuild, which keeps
    // manifests without it readable.
    const Case cases[] = {{"", GrfLayout::Rebuild},
                          {R"(, "grf_layout": "rebuild")", GrfLayout::Rebuild},
                          {R"(, "grf_layout": "in-place")", GrfLayout::InPlace},
                          {R"(, "grf_layout": "In-Place")", std::nullopt},
                          {R"(, "grf_layout": 1)", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        auto manifest =
            decode_manifest(std::string(R"({"version": "1", "patches": [])") + c.member + "}");
        // Must end the test on a mismatch, since the layout is dereferenced below whenever a
        // manifest came back.
        ASSERT_EQ(manifest.has_value(), c.layout.has_value());
        if (manifest) {
            EXPECT_EQ(manifest->grf_layout, *c.layout);
        }
    }
    // An unknown layout cannot be skipped like a bad mirror: it is refused with a message that
    // quotes the value and tells the user what to do.
    auto unknown = decode_manifest(R"({"version": "1", "patches": [], "grf_layout": "log"})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(),
              "The manifest's grf_layout \"log\" is not one this patcher knows (\"rebuild\" or "
              "\"in-place\"); a newer patcher is needed");
}

TEST(DecodeManifest, ReadsTheDownloadLimitAndRefusesOneItCannotRead) {
    auto limited = decode_manifest(R"({"version": "1", "patches": [], "download_limit": "2MB"})");
    ASSERT_TRUE(limited) << limited.error().message();
    // The limit is kept as the text that was written, not as a number of bytes.
    EXPECT_EQ(limited->download_limit, "2MB");
    auto none = decode_manifest(R"({"version": "1", "patches": []})");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->download_limit, std::nullopt);
    // Text of the wrong kind, a limit that is not accepted, a bare number and a list. The number
    // is refused because the member has to be a string.
    for (const char* bad : {R"("fast")", R"("1KB")", "2097152", "[]"}) {
        auto refused = decode_manifest(std::string(R"({"version": "1", "patches": [], )") +
                                       R"("download_limit": )" + bad + "}");
        EXPECT_FALSE(refused) << bad;
        // error() may be read only when there is one, so a text that was wrongly accepted fails
        // above and is passed over here.
        if (!refused) {
            EXPECT_NE(refused.error().message().find("download_limit"), std::string::npos)
                << refused.error().message();
        }
    }
}

// The most news the launcher shows, in characters of one to four bytes each.
std::string longest_news() {
    std::string news;
    // Four characters in a row take 1 + 2 + 3 + 4 = 10 bytes. Index 79 and each 80th after it is a
    // line break in place of the four-byte character. With a limit of 4000 that makes 50 line
    // breaks and 10000 - 50 * 3 = 9850 bytes, so a limit counted in bytes would refuse this text.
    for (std::size_t i = 0; i < k_max_news_characters; ++i)
        news += i % 80 == 79 ? "\n" : i % 4 == 0 ? "a" : i % 4 == 1 ? "é" : i % 4 == 2 ? "€" : "😀";
    return news;
}

TEST(CheckNews, TakesPlainTextAndNamesWhatItRefuses) {
    struct Case {
        std::string text;
        std::string refusal; // empty: taken
    };
    // Lines count from 1, and a carriage return belongs to the line it ends. The bytes C2 9B are
    // one character, U+009B, so the check has to work on decoded characters, not on bytes. The NUL
    // row gives its length of 4, as the string would otherwise end before the NUL.
    std::vector<Case> cases = {
        {"", ""},
        {"Patch day!\n\nNew maps, \"quotes\" and ünïcödé.\n", ""},
        {longest_news(), ""},
        {longest_news() + "x", "it has 4001 characters, more than the 4000 the launcher shows"},
        {"one\ntwo\tthree", "line 2 holds a tab"},
        {"one\r\ntwo", "line 1 holds a carriage return"},
        {"a\nb\nc\x1b[31m", "line 3 holds the control character U+001B"},
        {"bell\x07", "line 1 holds the control character U+0007"},
        {"del\x7f", "line 1 holds the control character U+007F"},
        {"c1 \xc2\x9b", "line 1 holds the control character U+009B"},
        {std::string("nul\0", 4), "line 1 holds the control character U+0000"},
        {"\xff\xfe", "it is not UTF-8 text"},
    };
    for (const Case& item : cases) {
        auto checked = check_news(item.text);
        if (item.refusal.empty()) {
            EXPECT_TRUE(checked) << item.text.substr(0, 40) << ": " << checked.error().message();
        } else {
            ASSERT_FALSE(checked) << item.refusal;
            // Only the start is compared, so the message may go on after the named reason.
            EXPECT_TRUE(checked.error().message().starts_with(item.refusal))
                << checked.error().message();
        }
    }
}

TEST(DecodeManifest, KeepsGoodNewsAndDropsBadNewsWithAWarningButNeverTheManifest) {
    Manifest manifest;
    manifest.version = "1";
    manifest.news = longest_news();
    // encode_manifest does not check the news, which is what lets the loop below hand refused news
    // to the decoder.
    auto kept = decode_manifest(encode_manifest(manifest));
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->news, manifest.news);

    // One text fails on its length, 4001 characters, and the other on its control characters.
    for (std::string bad : {longest_news() + "!", std::string("Read \x1b]0;me\x07 now")}) {
        test::LogCapture capture;
        manifest.news = bad;
        auto dropped = decode_manifest(encode_manifest(manifest));
        ASSERT_TRUE(dropped) << dropped.error().message();
        EXPECT_EQ(dropped->news, std::nullopt);
        EXPECT_EQ(dropped->version, "1");
        EXPECT_TRUE(std::ranges::any_of(capture.messages(), [](const std::string& message) {
            return message.starts_with("The manifest's news is not shown: ");
        }));
    }
}

} // namespace
} // namespace qv::protocol
