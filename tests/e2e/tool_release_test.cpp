// quorvane-tool release: from two client folders to a published, checked release that players'
// patchers apply.
#include "hashing/exe_hash.hpp"
#include "hashing/file_hash.hpp"
#include "net/gzip_decoder.hpp"
#include "protocol/client_index.hpp"
#include "support/auth_service.hpp"
#include "support/command.hpp"
#include "support/grf_builder.hpp"
#include "support/installation.hpp"
#include "support/key_block.hpp"
#include "support/loopback_server.hpp"
#include "support/serve_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs quorvane-tool through the shell and returns its exit status. The optional string receives
// stdout and stderr together and replaces what it held, so it describes the latest call only.
int tool(const std::string& arguments, std::string* output = nullptr) {
    auto result = qv::test::run_command(std::string(QV_TOOL_BINARY) + " " + arguments + " 2>&1");
    if (output != nullptr)
        *output = result.output;
    return result.status;
}

// The string is split from ".txt" by nothing but the dot, which is no hex digit and so ends the
// last escape. The stored name is these raw bytes; patches and listings show it as UTF-8.
const std::string k_monster = "data\\\xb8\xf3\xbd\xba\xc5\xcd.txt"; // EUC-KR
const std::string k_bird = "data\\\xbb\xf5.txt";

// Bytes that do not compress: they keep an archive larger than a patch of its small entries.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    // A fixed seed makes each call give the same bytes, so noise.bin is equal in the old and new
    // archives and needs no patch entry.
    std::uint32_t state = 12345;
    for (char& byte : bytes) {
        // Unsigned arithmetic wraps at 32 bits by definition. The top byte is used: from 12345 the
        // first state is 3554416254, and shifting it right by 24 gives 211 as the first byte.
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// An archive's entries by stored name: content and flags.
std::map<std::string, std::pair<std::string, int>> entries_of(const fs::path& archive) {
    std::map<std::string, std::pair<std::string, int>> entries;
    // The map sorts by name, so the order inside the archive does not matter to a comparison. If a
    // name occurs twice, the later entry replaces the earlier one.
    for (const auto& entry : qv::test::parse_archive_bytes(qv::test::read_text(archive)).entries)
        entries[entry.name] = {entry.content, entry.flags};
    return entries;
}

// A client folder as players see it: GRFs by their entries, other files by their bytes.
std::map<std::string, std::string> client_view(const fs::path& dir) {
    std::map<std::string, std::string> view;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file())
            continue;
        std::string path = item.path().lexically_relative(dir).generic_string();
        if (path == "patcher_state.json" || path == "patcher_hash_cache.txt" ||
            path == "patcher_client_index.json" || path == "patcher_client_index.bin" ||
            path == "patcher_settings.json" || path == "args.txt" || path == fs::path(QV_PATCHER_BINARY).filename())
            continue;
        if (path.ends_with(".grf")) {
            std::string entries;
            for (const auto& [name, value] : entries_of(item.path()))
                entries += name + "=" + value.first + "/" + std::to_string(value.second) + ";";
            view[path] = entries;
        } else if (path != "Quorvane.exe") { // the key step writes new keys into it
            view[path] = qv::test::read_text(item.path());
        }
    }
    return view;
}

// Names directly inside a folder, without descending into subfolders. A folder that does not exist
// gives an empty set instead of an exception.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    if (fs::exists(dir)) {
        for (const auto& item : fs::directory_iterator(dir))
            names.insert(item.path().filename().string());
    }
    return names;
}

class ToolRelease : public ::testing::Test {
protected:
    ToolRelease() {
        using qv::test::TestArchive;
        qv::test::make_installation(m_old);
        qv::test::write_text(m_old / "data.ini", "[Data]\n0=data.grf\n1=rdata.grf\n2=big.grf\n");
        qv::test::write_text(
            m_old / "data.grf",
            TestArchive{.entries = {{.name = "data\\a.txt", .content = "alpha"},
                                    {.name = "data\\b.txt", .content = "bravo"},
                                    {.name = "data\\c.txt", .content = "charlie"},
                                    {.name = k_monster, .content = "monster"},
                                    {.name = "data\\flags.txt", .content = "f"},
                                    {.name = "data\\noise.bin", .content = noise(4000)}}}
                .bytes());
        qv::test::write_text(m_old / "rdata.grf",
                             TestArchive{.entries = {{.name = "r.txt", .content = "res"}}}.bytes());
        // One entry of 100000 equal letters, all of which differ in the new client; the release
        // then publishes the archive as a whole file.
        qv::test::write_text(
            m_old / "big.grf",
            TestArchive{.entries = {{.name = "big.bin", .content = std::string(100000, 'a')}}}
                .bytes());
        qv::test::write_text(m_old / "readme.txt", "old readme");
        qv::test::write_text(m_old / "gone.txt", "gone");
        qv::test::write_text(m_old / "same.txt", "same");
        qv::test::write_text(m_old / "quorvane-patcher.exe", "patcher v1");
        // Id 0 marks a client that has had no patch yet, so the first release numbers its entries
        // from 1.
        qv::test::write_text(m_old / "patcher_state.json", R"({"last_applied_patch_id": 0})");

        // The new client starts as a copy, so whatever is not rewritten below counts as unchanged:
        // data.ini, rdata.grf, same.txt and Quorvane.exe.
        fs::copy(m_old, m_new, fs::copy_options::recursive);
        fs::remove(m_new / "gone.txt");
        fs::remove(m_new / "patcher_state.json");
        // Compared with the old archive, b.txt is gone, a.txt and the monster file have new
        // content, flags.txt has new flags only, new.txt and the bird file are added, and c.txt
        // and noise.bin are the same.
        qv::test::write_text(
            m_new / "data.grf",
            TestArchive{.entries = {{.name = "data\\a.txt", .content = "ALPHA"},
                                    {.name = "data\\c.txt", .content = "charlie"},
                                    {.name = k_monster, .content = "MONSTER"},
                                    {.name = "data\\flags.txt", .content = "f", .flags = 3},
                                    {.name = "data\\new.txt", .content = "new"},
                                    {.name = k_bird, .content = "bird"},
                                    {.name = "data\\noise.bin", .content = noise(4000)}}}
                .bytes());
        // Every byte of it changes: its patch would be larger than the archive.
        qv::test::write_text(
            m_new / "big.grf",
            TestArchive{.entries = {{.name = "big.bin", .content = std::string(100000, 'b')}}}
                .bytes());
        qv::test::write_text(m_new / "new.grf",
                             TestArchive{.entries = {{.name = "n.txt", .content = "n"}}}.bytes());
        qv::test::write_text(m_new / "readme.txt", "new readme");
        qv::test::write_text(m_new / "quorvane-patcher.exe", "patcher v2");
        qv::test::write_text(m_new / "sub/added.txt", "added");
    }

    // Runs "release OLD NEW" with the fixture's folders. The extra switches come last, and the
    // default base URL is never contacted by the tests that use it; those that run a patcher pass
    // a loopback address.
    int release(const std::string& extra, std::string* output,
                const std::string& base_url = "http://files.example/r/") {
        return tool("release " + m_old.string() + " " + m_new.string() + " --site " +
                        m_site.string() + " --base-url " + base_url + " " + extra,
                    output);
    }

    // Reads the file afresh on each call, so a value kept from before a release has to be stored
    // in a variable. It throws if the manifest is missing or is not JSON.
    Json manifest() const { return Json::parse(qv::test::read_text(m_site / "manifest.json")); }

    // The patcher in terminal mode in `game`, against the site served at `base`.
    // `public_keys`: the manifest keys it is built with (none: it takes the manifest unsigned);
    // `log`: the log filter.
    static qv::test::CommandResult run_patcher(const fs::path& game, const std::string& base,
                                               const std::string& switches = "",
                                               const std::string& public_keys = "",
                                               const std::string& log = "",
                                               const fs::path& patcher = QV_PATCHER_BINARY) {
        return qv::test::run_command(
            "cd '" + game.string() + "' && QUORVANE_LOG='" + log +
            "' QUORVANE_MANIFEST_PUBLIC_KEYS='" + public_keys + "' QUORVANE_MANIFEST_URL='" + base +
            "/manifest.json' QUORVANE_AUTH_BASE_URL='" + base + "' QUORVANE_AUTH_SIGNING_KEY='" +
            qv::test::k_test_signing_key + "' '" + patcher.string() + "' /tui " + switches +
            " < /dev/null 2>&1");
    }

    // Must be declared before the paths, since members are initialised in this order and each path
    // is built from it. The site folder is not created here; the tests rely on its absence.
    qv::test::TempDir m_dir;
    fs::path m_old = m_dir / "old";
    fs::path m_new = m_dir / "new";
    fs::path m_site = m_dir / "site";
};

TEST_F(ToolRelease, WritesTheMirrorsItIsGivenAndRefusesADowngrade) {
    std::string output;
    // The pair is PREFIX=ALTERNATIVE. An https prefix with a plain-http alternative is an error,
    // whereas an http prefix may have alternatives of both kinds, as the accepted release below
    // shows.
    EXPECT_EQ(release("--mirror https://files.example/r/=http://mirror.example/r/", &output), 1);
    EXPECT_NE(output.find("http://mirror.example/r/ is not an https URL; players ignore a "
                          "plain-http mirror of an https prefix"),
              std::string::npos)
        << output;
    EXPECT_EQ(release("--mirror just-a-name", &output), 1);
    EXPECT_NE(output.find("write it as PREFIX=ALTERNATIVE"), std::string::npos) << output;
    // Both refusals happen before anything is published.
    EXPECT_FALSE(fs::exists(m_site / "manifest.json"));

    ASSERT_EQ(release("--mirror http://files.example/r/=https://mirror.example/r/ --mirror "
                      "http://files.example/r/=http://second.example/r/",
                      &output),
              0)
        << output;
    // The two --mirror options share a prefix, so they are gathered into one list that keeps the
    // order of the command line.
    EXPECT_EQ(manifest()["mirrors"],
              Json::parse(R"({"http://files.example/r/": ["https://mirror.example/r/",
                                                          "http://second.example/r/"]})"));
    ASSERT_EQ(tool("manifest add-mirror " + (m_site / "manifest.json").string() +
                       " --mirror http://files.example/r/=https://third.example/r/",
                   &output),
              0)
        << output;
    // add-mirror appends to the list of a known prefix: two from the release plus one make three.
    EXPECT_EQ(manifest()["mirrors"]["http://files.example/r/"].size(), 3u);
    ASSERT_EQ(tool("manifest show " + (m_site / "manifest.json").string(), &output), 0) << output;
    EXPECT_NE(output.find("  mirror  http://files.example/r/ -> https://third.example/r/"),
              std::string::npos)
        << output;
}

TEST_F(ToolRelease, PublishesWhatTurnsOldIntoNewOnceAndChecked) {
    std::string output;
    ASSERT_EQ(release("--dry-run", &output), 0) << output;
    EXPECT_NE(output.find("Dry run: nothing was written"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(m_site));

    ASSERT_EQ(release("--version 2.0", &output), 0) << output;
    EXPECT_NE(output.find("7 entries: 5 files, 1 GRF patch, 1 deletion; 4 files unchanged"),
              std::string::npos)
        << output;
    Json published = manifest();
    EXPECT_EQ(published["version"], "2.0");
    std::vector<std::string> order;
    for (const Json& entry : published["patches"]) {
        order.push_back(entry["type"].get<std::string>() + " " +
                        entry.value("path", entry.value("target_grf", "")));
        EXPECT_EQ(entry["id"], order.size());
        if (entry["type"] == "delete")
            continue;
        // Published under a name that carries its hash, with the hash and size of that file.
        std::string url = entry.value("url", entry.value("patch_url", ""));
        std::string hash = entry.value("hash", entry.value("patch_hash", ""));
        ASSERT_TRUE(url.starts_with("http://files.example/r/")) << url;
        fs::path hosted = m_site / url.substr(url.rfind('/') + 1);
        EXPECT_NE(url.find(hash.substr(0, 16)), std::string::npos) << url;
        EXPECT_EQ(*qv::hashing::compute_file_hash(hosted), hash);
        EXPECT_EQ(fs::file_size(hosted), entry.value("size", entry.value("patch_size", 0u)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"delete gone.txt", "file big.grf", "grf data.grf",
                                               "file new.grf", "file readme.txt",
                                               "file sub/added.txt", "file quorvane-patcher.exe"}));

    // The archive patch: replaced, added, removed and flag-changed entries, Korean names as UTF-8.
    Json patch = Json::parse(qv::test::read_text(
        m_site / published["patches"][2]["patch_url"].get<std::string>().substr(23)));
    std::map<std::string, int> files;
    for (const Json& file : patch["files"])
        files[file["path"]] = file.value("flags", 1);
    EXPECT_EQ(files,
              (std::map<std::string, int>{{"data\\a.txt", 1},
                                          {"data\\flags.txt", 3},
                                          {"data\\new.txt", 1},
                                          {"data\\\xec\x83\x88.txt", 1},
                                          {"data\\\xeb\xaa\xac\xec\x8a\xa4\xed\x84\xb0.txt", 1}}));
    EXPECT_EQ(patch["delete"], Json::array({"data\\b.txt"}));

    // Vouched: every GRF and executable, as players will have them. The patched archive's hash
    // is that of OLD's archive with the patch applied in place (the layout of a new site), not
    // NEW's.
    EXPECT_EQ(published["grf_layout"], "in-place");
    fs::copy_file(m_old / "data.grf", m_dir / "patched.grf");
    ASSERT_EQ(
        tool(
            "grf apply --in-place " + (m_dir / "patched.grf").string() + " " +
            (m_site / published["patches"][2]["patch_url"].get<std::string>().substr(23)).string()),
        0);
    const Json& hashes = published["file_hashes"];
    EXPECT_EQ(hashes["data.grf"],
              Json::array({*qv::hashing::compute_file_hash(m_dir / "patched.grf")}));
    EXPECT_NE(hashes["data.grf"][0], *qv::hashing::compute_file_hash(m_new / "data.grf"));
    EXPECT_EQ(hashes["rdata.grf"],
              Json::array({*qv::hashing::compute_file_hash(m_new / "rdata.grf")}));
    EXPECT_EQ(hashes["Quorvane.exe"],
              Json::array({*qv::hashing::canonical_exe_hash(m_new / "Quorvane.exe")}));
    EXPECT_EQ(hashes.size(), 6u) << hashes; // 4 archives, 2 executables
    EXPECT_FALSE(hashes.contains("readme.txt"));

    // The same release again adds nothing.
    std::string before = qv::test::read_text(m_site / "manifest.json");
    auto hosted = listing(m_site);
    ASSERT_EQ(release("", &output), 0) << output;
    EXPECT_NE(output.find("Nothing new: the last 7 entries"), std::string::npos) << output;
    EXPECT_EQ(qv::test::read_text(m_site / "manifest.json"), before);
    EXPECT_EQ(listing(m_site), hosted);
}

// What a player downloads, entry by entry, as its patcher chooses: a large file with a 100-byte
// change its changed chunk (and the client index, once), a file with a precompressed sibling on
// the site that sibling, a deletion nothing, the rest the whole file; release prints it for a
// player on the old client, client cost for any client folder.
TEST_F(ToolRelease, PrintsWhatAPlayerDownloadsEntryByEntry) {
    constexpr std::uint64_t k_mib = 1024 * 1024;
    std::string video = noise(6 * k_mib);
    qv::test::write_text(m_old / "video.bin", video);
    for (std::size_t i = 0; i < 100; ++i)
        video[2 * k_mib + 300 + i] ^= 0x33;
    qv::test::write_text(m_new / "video.bin", video);
    std::string released;
    ASSERT_EQ(release("", &released), 0) << released;
    Json published = manifest();
    std::uint64_t whole = 0;
    std::uint64_t saved_by_siblings = 0; // by the gzip forms release published beside its files
    std::string readme_name;
    for (const Json& entry : published["patches"]) {
        std::uint64_t size = entry.value("size", entry.value("patch_size", std::uint64_t{0}));
        whole += size;
        std::string url = entry.value("url", entry.value("patch_url", std::string{}));
        fs::path sibling = m_site / (url.substr(url.rfind('/') + 1) + ".gz");
        if (!url.empty() && fs::exists(sibling))
            saved_by_siblings += size - fs::file_size(sibling);
        if (entry.value("path", "") == "readme.txt")
            readme_name = entry["url"].get<std::string>().substr(23);
    }
    ASSERT_FALSE(readme_name.empty());
    std::uint64_t index_size = published["client_index"]["size"];
    auto expect_lines = [](const std::string& output, const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    };
    auto totals = [&](std::uint64_t downloaded) {
        return std::vector<std::string>{
            fmt::format("A player downloads {} bytes (", downloaded),
            fmt::format("; the whole files are {} bytes, of which that is {:.1f} %\n", whole,
                        100.0 * static_cast<double>(downloaded) / static_cast<double>(whole))};
    };
    std::uint64_t chunked_total = whole - saved_by_siblings - 6 * k_mib + k_mib + index_size;
    const std::string video_line =
        "video.bin: 1048576 bytes, changed chunks (whole 6291456, changed chunks 1048576)\n";
    const std::string index_line =
        fmt::format("  the client index: {} bytes, for the changed chunks\n", index_size);
    expect_lines(released, {video_line, "delete  gone.txt: 0 bytes, nothing (whole 0)\n",
                            "readme.txt: 10 bytes, whole (whole 10)\n", index_line});
    expect_lines(released, totals(chunked_total));

    // A precompressed sibling on the site counts in its file's place.
    qv::test::write_text(m_site / (readme_name + ".gz"), "gz!");
    std::string cost;
    ASSERT_EQ(tool("client cost " + m_site.string() + " --client " + m_old.string(), &cost), 0)
        << cost;
    expect_lines(cost, {video_line, "readme.txt: 3 bytes, compressed (whole 10, compressed 3)\n",
                        index_line});
    expect_lines(cost, totals(chunked_total - 7));

    // A player whose copy differs throughout gets the whole file, without the index.
    fs::path other = m_dir / "other";
    fs::copy(m_old, other, fs::copy_options::recursive);
    qv::test::write_text(other / "video.bin", std::string(6 * k_mib, 'z'));
    ASSERT_EQ(
        tool("client cost " + (m_site / "manifest.json").string() + " --client " + other.string(),
             &cost),
        0)
        << cost;
    expect_lines(cost, {"video.bin: 6291456 bytes, whole (whole 6291456)\n"});
    EXPECT_EQ(cost.find("the client index"), std::string::npos) << cost;
    expect_lines(cost, totals(whole - saved_by_siblings - 7));

    // A player at the release already downloads nothing; a folder that is not one is an error.
    qv::test::write_text(
        other / "patcher_state.json",
        fmt::format(R"({{"last_applied_patch_id": {}}})", published["patches"].size()));
    ASSERT_EQ(tool("client cost " + m_site.string() + " --client " + other.string(), &cost), 0)
        << cost;
    EXPECT_NE(cost.find("A player downloads 0 bytes (0 bytes); the whole files are 0 bytes\n"),
              std::string::npos)
        << cost;
    EXPECT_EQ(
        tool("client cost " + m_site.string() + " --client " + (m_dir / "none").string(), &cost),
        1);
    EXPECT_NE(cost.find("none is not a folder"), std::string::npos) << cost;
}

TEST_F(ToolRelease, AHostedFileThatNoLongerMatchesFailsTheCheckAndPublishesNothing) {
    std::string output;
    ASSERT_EQ(release("", &output), 0) << output;
    // Index 4 is readme.txt, the fifth entry in the order delete, big.grf, data.grf, new.grf,
    // readme.txt.
    std::string readme_url = manifest()["patches"][4]["url"];
    // The name still carries the old hash while the content no longer matches it, so finding a
    // file of that name is not enough to pass.
    qv::test::write_text(m_site / readme_url.substr(readme_url.rfind('/') + 1), "tampered");
    auto hosted = listing(m_site);

    // A second manifest for the same release reuses the hosted files: the check downloads them.
    EXPECT_EQ(release("--new-manifest --manifest " + (m_site / "second.json").string(), &output),
              1);
    EXPECT_NE(output.find("Error: the check failed: a copy of the old client could not be brought "
                          "up to date from the files to publish"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("readme.txt"), std::string::npos) << output;
    // The list was taken after the change, so equality means that neither second.json nor any
    // temporary file stays behind.
    EXPECT_EQ(listing(m_site), hosted);
}

// Runs each bad input against a fresh pair of client folders and expects status 1, a message
// naming the problem, and a site with nothing in it.
TEST_F(ToolRelease, BadInputIsAClearErrorWithNothingPublished) {
    struct Case {
        std::string name;
        // Brings about the problem by changing the folders. It runs after the folders have been
        // copied, so its changes are undone before the next case.
        std::function<void()> arrange;
        std::string arguments; // empty: OLD NEW as made
        std::string error;
        // The default is well formed, so a case fails for its own reason and not because of the
        // URL; only the base URL case sets another.
        std::string base_url = "http://h/";
    };
    std::string d = m_dir.path().string();
    // The second path of the first case ends in a slash, so the tool has to compare the folders
    // and not their spelling.
    std::vector<Case> cases = {
        {"same folder", [] {}, "release " + d + "/old " + d + "/old/", "are the same folder"},
        {"missing folder", [] {}, "release " + d + "/old " + d + "/nowhere", "is not a folder"},
        {"base URL players cannot fetch", [] {}, "",
         "--base-url must be an http:// or https:// URL", "htps://typo"},
        {"link outside", [&] { fs::create_symlink(m_dir / "outside.txt", m_new / "link.txt"); }, "",
         "link.txt is a link that leads outside"},
        {"damaged archive",
         [&] { fs::resize_file(m_old / "data.grf", fs::file_size(m_old / "data.grf") - 5); }, "",
         "cannot make the patch of data.grf: "},
        {"name a patch cannot express",
         [&] {
             // These name bytes cannot be written in a patch, which stores names as UTF-8, so the
             // release must stop instead of changing the name.
             qv::test::write_text(
                 m_new / "data.grf",
                 qv::test::TestArchive{.entries = {{.name = "data\\\xff\xff.txt", .content = "x"}}}
                     .bytes());
         },
         "", "cannot make the patch of data.grf: "},
        {"site is a file", [&] { qv::test::write_text(m_site, "not a folder"); }, "",
         "cannot write in " + m_site.string()},
        {"players ahead of a new manifest (the wrong site)",
         [&] {
             // Players at id 12 would skip entries that start again at 1, as those ids look
             // already applied. The message names both files so that the operator can see which
             // one is wrong.
             qv::test::write_text(m_old / "patcher_state.json", R"({"last_applied_patch_id": 12})");
         },
         "",
         (m_old / "patcher_state.json").string() +
             " says players have applied patch 12, but this release's entries in " +
             (m_site / "manifest.json").string() + " would start at id 1"},
        {"--manifest names no file (a typo)", [] {},
         "release " + d + "/old " + d + "/new --manifest " + d + "/site/manifest.jsno",
         d + "/site/manifest.jsno does not exist: give the manifest players fetch, or add "
             "--new-manifest"},
        {"a name Windows cannot create", [&] { qv::test::write_text(m_new / "what?.txt", "?"); },
         "", "what?.txt"},
        {"names one file on Windows (not only in ASCII)",
         [&] {
             // The two names are a capital and a small A with two dots in UTF-8: different bytes
             // here, but equal once letter case is ignored.
             qv::test::write_text(m_new / "\xc3\x84.txt", "upper");
             qv::test::write_text(m_new / "\xc3\xa4.txt", "lower");
         },
         "", "which are one file on Windows"},
        {"a control character in a name",
         [&] { qv::test::write_text(m_new / "tab\there.txt", "\t"); }, "", "tab\\there.txt"},
    };
    // Written before the loop and outside both client folders, so the link case has an existing
    // target that is never removed.
    qv::test::write_text(m_dir / "outside.txt", "outside");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path old_copy = m_dir / "old-copy", new_copy = m_dir / "new-copy";
        // The copies are the backup of this round and must be made before arrange changes
        // anything.
        fs::copy(m_old, old_copy, fs::copy_options::recursive);
        fs::copy(m_new, new_copy, fs::copy_options::recursive);
        c.arrange();
        std::string output;
        std::string arguments =
            c.arguments.empty() ? "release " + m_old.string() + " " + m_new.string() : c.arguments;
        EXPECT_EQ(
            tool(arguments + " --site " + m_site.string() + " --base-url " + c.base_url, &output),
            1);
        EXPECT_NE(output.find("Error: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.error), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(m_site / "manifest.json"));
        // An empty site folder is allowed, and so is the plain file from the "site is a file"
        // case, for which is_directory is false.
        EXPECT_FALSE(fs::is_directory(m_site) && !fs::is_empty(m_site)) << "published something";
        // Restores the starting state: the changed folders are removed, then the untouched copies
        // take their names. remove_all also deletes the site when it is a plain file, and does
        // nothing when it is missing.
        fs::remove_all(m_old);
        fs::remove_all(m_new);
        fs::remove_all(m_site);
        fs::rename(old_copy, m_old);
        fs::rename(new_copy, m_new);
    }
}

TEST_F(ToolRelease, TheNextReleaseStartsFromWhatPlayersHaveAndKeepsTheManifestSigned) {
    std::string output;
    std::string key = (m_dir / "manifest-key.pem").string();
    ASSERT_EQ(tool("manifest keygen " + key, &output), 0) << output;
    // The tool prints the public key after "KEYS="; the five characters are skipped and the rest
    // is cut at the line's end. Were the marker absent, the key would be wrong and the final
    // verify would fail.
    std::string public_key = output.substr(output.find("KEYS=") + 5);
    public_key = public_key.substr(0, public_key.find('\n'));
    fs::path players = m_dir / "players";
    // The patterns are quoted so that the shell passes them on unexpanded. --players-dir makes the
    // release leave a folder with the client as players hold it afterwards.
    ASSERT_EQ(
        release("--vouch '*.TXT' 'data.?rf' --key " + key + " --players-dir " + players.string(),
                &output),
        0)
        << output;
    // "*" stays within a folder; letters compare as Windows compares them.
    Json first = manifest();
    std::set<std::string> vouched;
    for (const auto& [path, hashes] : first["file_hashes"].items())
        vouched.insert(path);
    // "*.TXT" takes readme.txt and same.txt but not sub/added.txt, which lies in a folder.
    // "data.?rf" takes data.grf but not rdata.grf, since the pattern has to fit the whole name.
    EXPECT_EQ(vouched, (std::set<std::string>{"data.grf", "readme.txt", "same.txt"}));
    // What players have: NEW's files, and OLD's data.grf with the patch merged.
    EXPECT_EQ(client_view(players), client_view(m_new));
    EXPECT_EQ(manifest()["file_hashes"]["data.grf"][0],
              *qv::hashing::compute_file_hash(players / "data.grf"));

    // Tomorrow's client changes the vouched readme and an archive entry.
    fs::path newer = m_dir / "newer";
    fs::copy(m_new, newer, fs::copy_options::recursive);
    qv::test::write_text(newer / "readme.txt", "newer readme");
    // Also drops all other entries, so the second archive patch deletes as well as replaces.
    qv::test::write_text(
        newer / "data.grf",
        qv::test::TestArchive{.entries = {{.name = "data\\a.txt", .content = "ALPHA 2"},
                                          {.name = "data\\noise.bin", .content = noise(4000)}}}
            .bytes());
    // Releases from the given folder to "newer" in the same site. It shares output with the rest
    // of the test, so the checks after each call read that call's messages.
    auto next = [&](const fs::path& from, const std::string& extra) {
        return tool("release " + from.string() + " " + newer.string() + " --site " +
                        m_site.string() + " --base-url http://files.example/r/ " + extra,
                    &output);
    };
    std::string before = qv::test::read_text(m_site / "manifest.json");
    // NEW's data.grf has the right entries but not the bytes players hold, so a patch made from it
    // would lead to a wrong vouched hash. The next release has to start from the players folder.
    EXPECT_EQ(next(m_new, "--key " + key), 1);
    EXPECT_NE(output.find("data.grf in " + m_new.string() + " is not what players have"),
              std::string::npos)
        << output;
    // The start is right this time, but without --key the signature would no longer fit the
    // extended manifest.
    EXPECT_EQ(next(players, ""), 1);
    EXPECT_NE(
        output.find("is signed (" + (m_site / "manifest.json.sig").string() + "): give --key"),
        std::string::npos)
        << output;
    EXPECT_EQ(qv::test::read_text(m_site / "manifest.json"), before);

    ASSERT_EQ(next(players, "--key " + key), 0) << output;
    Json published = manifest();
    // The first release made seven entries; the archive patch and readme.txt make nine. Ids go on
    // from there, so index 7 has id 8.
    ASSERT_EQ(published["patches"].size(), 9u);
    EXPECT_EQ(published["patches"][7]["id"], 8);
    EXPECT_EQ(published["patches"][7]["target_grf"], "data.grf");
    EXPECT_EQ(published["patches"][8]["path"], "readme.txt");
    // The old hash of the vouched readme is replaced, not kept beside the new one: the list has a
    // single value.
    EXPECT_EQ(published["file_hashes"]["readme.txt"],
              Json::array({*qv::hashing::compute_file_hash(newer / "readme.txt")}));
    EXPECT_EQ(tool("manifest verify " + (m_site / "manifest.json").string() + " --public-keys " +
                       public_key,
                   &output),
              0)
        << output;
}

// Each release of a chain indexes the client its players hold; `client verify` agrees, and says
// what a damaged folder lacks; `site prune` removes only what the current manifest no longer
// needs.
TEST_F(ToolRelease, AChainOfReleasesIndexesWhatPlayersHoldAndPruneKeepsWhatIsNeeded) {
    std::string output;
    auto index_path = [&] {
        std::string url = manifest()["client_index"]["url"].get<std::string>();
        return m_site / url.substr(url.rfind('/') + 1);
    };
    fs::path from = m_old;
    fs::path to = m_new;
    std::vector<fs::path> indexes;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        fs::path players = m_dir / ("players" + std::to_string(i));
        ASSERT_EQ(tool("release " + from.string() + " " + to.string() + " --site " +
                           m_site.string() + " --base-url http://files.example/r/ --players-dir " +
                           players.string(),
                       &output),
                  0)
            << output;
        indexes.push_back(index_path());
        EXPECT_EQ(tool("client verify " + players.string() + " --index " + index_path().string(),
                       &output),
                  0)
            << output;
        EXPECT_NE(output.find("0 missing, 0 damaged, 0 files not in the index"), std::string::npos)
            << output;
        if (i == 1) { // changed on the file host: the next release must not take entries from it
            Json changed = Json::parse(qv::test::read_text(index_path()));
            for (Json& file : changed["files"]) {
                if (file["path"] == "same.txt")
                    file["hash"] = file["content"] = std::string(64, 'a');
            }
            qv::test::write_text(index_path(), changed.dump());
        }
        fs::path next = m_dir / ("new" + std::to_string(i + 1));
        fs::copy(to, next, fs::copy_options::recursive);
        qv::test::write_text(next / "readme.txt", "readme " + std::to_string(i + 1));
        from = players;
        to = next;
    }
    std::set<fs::path> distinct(indexes.begin(), indexes.end());
    EXPECT_EQ(distinct.size(), 3u);

    fs::path players = m_dir / "players3";
    fs::remove(players / "same.txt");
    qv::test::write_text(players / "readme.txt", "changed");
    qv::test::write_text(players / "mine.txt", "mine");
    EXPECT_EQ(
        tool("client verify " + players.string() + " --index " + index_path().string(), &output),
        1);
    for (const char* line : {"missing  same.txt", "damaged  readme.txt (", "extra    mine.txt"})
        EXPECT_NE(output.find(line), std::string::npos) << output;

    auto blob_of = [](const std::string& text) {
        return "blobs/" + qv::hashing::blake3_hex(std::span(
                              reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    EXPECT_TRUE(fs::exists(m_site / blob_of("readme 2")));
    ASSERT_EQ(tool("site prune " + m_site.string() + " --dry-run", &output), 0) << output;
    EXPECT_TRUE(fs::exists(indexes[0]));
    ASSERT_EQ(tool("site prune " + m_site.string(), &output), 0) << output;
    EXPECT_FALSE(fs::exists(indexes[0]));
    EXPECT_FALSE(fs::exists(indexes[1]));
    EXPECT_TRUE(fs::exists(indexes[2]));
    EXPECT_FALSE(fs::exists(m_site / blob_of("readme 2"))); // only the second index had it
    EXPECT_TRUE(fs::exists(m_site / blob_of("readme 3")));
    EXPECT_TRUE(fs::exists(m_site / "manifest.json"));
    // Every patch stays: a player on the oldest state still updates, then repairs from the index.
    Json pruned = manifest();
    for (const Json& entry : pruned["patches"]) {
        for (const char* field : {"url", "patch_url"}) {
            if (entry.contains(field)) {
                std::string url = entry[field].get<std::string>();
                EXPECT_TRUE(fs::exists(m_site / url.substr(url.rfind('/') + 1))) << url;
            }
        }
    }
    auto index = qv::protocol::decode_client_index(qv::test::read_text(indexes[2]));
    ASSERT_TRUE(index);
    for (const auto& file : index->files)
        EXPECT_TRUE(fs::exists(m_site / qv::protocol::blob_name(file))) << file.path;
}

// `gzip` decoded, or "" when it is not a whole gzip stream.
std::string gunzip(const std::string& gzip) {
    qv::net::GzipDecoder decoder;
    std::string out;
    auto decoded = decoder.feed(gzip, [&](std::span<const char> piece) -> qv::Result<> {
        out.append(piece.data(), piece.size());
        return {};
    });
    return decoded && decoder.finished() ? out : "";
}

// Beside each published file that compresses well (a GRF patch, text) its gzip form, for the
// file host to send to patchers that accept gzip; none for media compressed already. Pruning
// keeps a gzip form as long as its file and removes one whose file is gone.
TEST_F(ToolRelease, PublishesAGzipFormBesideWhatCompressesWellAndPruneKeepsIt) {
    std::string text;
    for (int line = 0; line < 2000; ++line)
        text += "rule " + std::to_string(line) + ": no botting, no trading outside town\n";
    qv::test::write_text(m_new / "rules.txt", text);
    qv::test::write_text(m_new / "logo.png", std::string(20000, '\0')); // media: as it is
    std::string output;
    ASSERT_EQ(tool("release " + m_old.string() + " " + m_new.string() + " --site " +
                       m_site.string() + " --base-url http://files.example/r/",
                   &output),
              0)
        << output;
    std::map<std::string, std::string> published; // game path -> published name
    const Json released = manifest();
    for (const Json& entry : released["patches"]) {
        std::string url = entry.value("url", entry.value("patch_url", ""));
        if (!url.empty())
            published[entry.value("path", entry.value("target_grf", ""))] =
                url.substr(url.rfind('/') + 1);
    }
    for (const char* path : {"rules.txt", "logo.png", "data.grf"})
        ASSERT_TRUE(published.contains(path)) << path << "\n" << output;
    for (const char* path : {"rules.txt", "data.grf"}) {
        fs::path file = m_site / published[path];
        fs::path gz = m_site / (published[path] + ".gz");
        ASSERT_TRUE(fs::exists(gz)) << path;
        EXPECT_LT(fs::file_size(gz), fs::file_size(file)) << path;
        EXPECT_TRUE(gunzip(qv::test::read_text(gz)) == qv::test::read_text(file)) << path;
    }
    EXPECT_FALSE(fs::exists(m_site / (published["logo.png"] + ".gz")));

    fs::path orphan = m_site / "rules.0123456789abcdef.txt.gz"; // its file was pruned before
    qv::test::write_text(orphan, "old");
    ASSERT_EQ(tool("site prune " + m_site.string(), &output), 0) << output;
    EXPECT_FALSE(fs::exists(orphan)) << output;
    EXPECT_TRUE(fs::exists(m_site / (published["rules.txt"] + ".gz"))) << output;
}

// The key made for a test, and the public half patchers are built with.
struct ManifestKey {
    std::string path;
    std::string public_key;
};

// Makes a key pair in the given folder and takes the public half from the tool's output. The
// private key stays in the file, and its path is what later commands get as --key.
ManifestKey make_manifest_key(const fs::path& dir) {
    ManifestKey key{(dir / "manifest-key.pem").string(), {}};
    std::string output;
    EXPECT_EQ(tool("manifest keygen " + key.path, &output), 0) << output;
    key.public_key = output.substr(output.find("KEYS=") + 5);
    key.public_key = key.public_key.substr(0, key.public_key.find('\n'));
    return key;
}

TEST_F(ToolRelease, ASignedManifestChangedOnTheFileHostIsNeitherExtendedNorSigned) {
    ManifestKey key = make_manifest_key(m_dir.path());
    std::string output;
    ASSERT_EQ(release("--key " + key.path, &output), 0) << output;
    std::string m = (m_site / "manifest.json").string();
    // Whoever controls the host replaces the patcher; players' patchers refuse that manifest.
    Json edited = manifest();
    // Id 8 follows the seven released entries, so the added one looks like an ordinary next patch;
    // only the signature gives it away.
    edited["patches"].push_back({{"type", "file"},
                                 {"id", 8},
                                 {"path", "quorvane-patcher.exe"},
                                 {"url", "http://evil.example/p.exe"},
                                 {"hash", std::string(64, '0')},
                                 {"size", 1}});
    qv::test::write_text(m, edited.dump(2) + "\n");
    // Both files are remembered as they stand after the edit, to show below that a refused command
    // changes neither of them.
    std::string tampered = qv::test::read_text(m);
    std::string signature = qv::test::read_text(m + ".sig");

    fs::path newer = m_dir / "newer";
    fs::copy(m_new, newer, fs::copy_options::recursive);
    qv::test::write_text(newer / "readme.txt", "newer readme");
    const std::string refused = m + " is not the manifest " + key.path +
                                " signed: the manifest "
                                "and its signature do not match";
    // Three different commands that would each end by signing the manifest. They must check the
    // present signature first, or they would make the edit valid.
    const std::string changes[] = {
        "release " + m_new.string() + " " + newer.string() + " --site " + m_site.string() +
            " --base-url http://files.example/r/ --key " + key.path,
        "manifest add-delete " + m + " --path notice.txt --key " + key.path,
        "manifest sign " + m + " --key " + key.path,
    };
    for (const std::string& change : changes) {
        EXPECT_EQ(tool(change, &output), 1) << change;
        EXPECT_NE(output.find(refused), std::string::npos) << output;
        EXPECT_NE(output.find("--trust-current"), std::string::npos) << output;
        EXPECT_EQ(qv::test::read_text(m), tampered) << change;
        EXPECT_EQ(qv::test::read_text(m + ".sig"), signature) << change;
    }
    // Without --key the command stops earlier, with the message that a signed manifest needs one.
    EXPECT_EQ(tool("manifest add-delete " + m + " --path notice.txt", &output), 1);
    EXPECT_NE(output.find(m + " is signed (" + m + ".sig): give --key"), std::string::npos)
        << output;

    // Once the operator has read it, they may sign it as it stands, and change it from then on.
    ASSERT_EQ(tool("manifest sign " + m + " --key " + key.path + " --trust-current", &output), 0)
        << output;
    // This works without --trust-current, since the signature now fits the manifest again.
    ASSERT_EQ(tool("manifest add-delete " + m + " --path notice.txt --key " + key.path, &output), 0)
        << output;
    EXPECT_EQ(tool("manifest verify " + m + " --public-keys " + key.public_key, &output), 0)
        << output;
}

// The README's key rotation: patchers are built with OLD and NEW, NEW's signature is added to the
// current manifest, and releases are signed with both. A player who has not started the game
// since, whose patcher knows only OLD, still updates; so does one whose patcher knows only NEW.
TEST_F(ToolRelease, AKeyRotationKeepsPlayersOfTheOldKeyUpdating) {
    fs::create_directories(m_dir / "old-key");
    fs::create_directories(m_dir / "new-key");
    ManifestKey old_key = make_manifest_key(m_dir / "old-key");
    ManifestKey new_key = make_manifest_key(m_dir / "new-key");
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string m = (m_site / "manifest.json").string();
    auto verifies_with = [&](const ManifestKey& key) {
        std::string output;
        return tool("manifest verify " + m + " --public-keys " + key.public_key, &output) == 0;
    };
    std::string output;
    fs::path players = m_dir / "players";
    ASSERT_EQ(release("--key " + old_key.path + " --players-dir " + players.string(), &output,
                      base + "/"),
              0)
        << output;
    ASSERT_TRUE(verifies_with(old_key));
    ASSERT_FALSE(verifies_with(new_key));

    // The manifest as it stands gains NEW's signature and keeps OLD's.
    ASSERT_EQ(tool("manifest sign " + m + " --key " + new_key.path + " --trust-current", &output),
              0)
        << output;
    EXPECT_TRUE(verifies_with(old_key));
    EXPECT_TRUE(verifies_with(new_key));

    // The next release, signed with both.
    fs::path newer = m_dir / "newer";
    fs::copy(m_new, newer, fs::copy_options::recursive);
    qv::test::write_text(newer / "readme.txt", "newer readme");
    ASSERT_EQ(tool("release " + players.string() + " " + newer.string() + " --site " +
                       m_site.string() + " --base-url " + base + "/ --key " + old_key.path +
                       " --key " + new_key.path,
                   &output),
              0)
        << output;
    EXPECT_TRUE(verifies_with(old_key));
    EXPECT_TRUE(verifies_with(new_key));

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    const std::pair<std::string, const ManifestKey*> patchers[] = {{"old", &old_key},
                                                                   {"new", &new_key}};
    for (const auto& [name, key] : patchers) {
        SCOPED_TRACE("a patcher that knows only the " + name + " key");
        fs::path game = m_dir / ("player of the " + name + " key");
        fs::copy(m_old, game, fs::copy_options::recursive);
        auto run = run_patcher(game, base, "", key->public_key);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(client_view(game), client_view(newer)) << run.output;
    }
}

// A signature added to the file by hand, of a key the tool is not given, stays while the
// manifest's text does; a change signs with the keys given, and each of those keys verifies.
TEST_F(ToolRelease, ASignatureAddedByHandStaysUntilTheManifestChanges) {
    ASSERT_EQ(qv::test::run_command("openssl version >/dev/null 2>&1").status, 0)
        << "needs openssl";
    fs::create_directories(m_dir / "old-key");
    fs::create_directories(m_dir / "new-key");
    ManifestKey old_key = make_manifest_key(m_dir / "old-key");
    ManifestKey new_key = make_manifest_key(m_dir / "new-key");
    std::string m = (m_site / "manifest.json").string();
    auto verifies_with = [&](const ManifestKey& key) {
        std::string output;
        return tool("manifest verify " + m + " --public-keys " + key.public_key, &output) == 0;
    };
    std::string output;
    fs::path players = m_dir / "players";
    ASSERT_EQ(release("--key " + new_key.path + " --players-dir " + players.string(), &output), 0)
        << output;
    ASSERT_EQ(qv::test::run_command("openssl dgst -sha256 -sign " + old_key.path + " " + m +
                                    " | base64 -w0 >> " + m + ".sig && echo >> " + m + ".sig")
                  .status,
              0);
    ASSERT_TRUE(verifies_with(old_key));
    std::string added = qv::test::read_text(m + ".sig");

    // Signing the same text again (a new key's signature, say) keeps it, and leaves out a line
    // that is no signature at all (a patcher refuses a file with one, as the tool does until
    // told to trust the manifest as it stands).
    qv::test::write_text(m + ".sig", added + "not a signature!\n");
    ASSERT_FALSE(verifies_with(new_key));
    ASSERT_EQ(tool("manifest sign " + m + " --key " + new_key.path + " --trust-current", &output),
              0)
        << output;
    EXPECT_EQ(qv::test::read_text(m + ".sig").find("not a signature"), std::string::npos);
    EXPECT_TRUE(verifies_with(old_key));
    EXPECT_TRUE(verifies_with(new_key));
    std::string hand_line = added.substr(added.rfind('\n', added.size() - 2) + 1);
    EXPECT_NE(qv::test::read_text(m + ".sig").find(hand_line), std::string::npos);

    // The same release again changes nothing, the signatures included.
    std::string signatures = qv::test::read_text(m + ".sig");
    ASSERT_EQ(release("--key " + new_key.path + " --key " + old_key.path, &output), 0) << output;
    EXPECT_NE(output.find("Nothing new"), std::string::npos) << output;
    EXPECT_EQ(qv::test::read_text(m + ".sig"), signatures);

    // A change, signed with both keys: both verify the new manifest.
    ASSERT_EQ(tool("manifest add-delete " + m + " --path notice.txt --key " + new_key.path +
                       " --key " + old_key.path,
                   &output),
              0)
        << output;
    EXPECT_TRUE(verifies_with(old_key));
    EXPECT_TRUE(verifies_with(new_key));
    // Signed with one, the other's signature cannot follow the change: the operator is told.
    ASSERT_EQ(
        tool("manifest add-delete " + m + " --path notice2.txt --key " + new_key.path, &output), 0)
        << output;
    EXPECT_TRUE(verifies_with(new_key));
    EXPECT_FALSE(verifies_with(old_key));
    EXPECT_NE(output.find("Warning: " + m + " was signed with the key " + old_key.public_key +
                          " too, which was not given (--key)"),
              std::string::npos)
        << output;
    // Once dropped, it is not named again.
    ASSERT_EQ(
        tool("manifest add-delete " + m + " --path notice3.txt --key " + new_key.path, &output), 0)
        << output;
    EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
}

// A release that leaves the manifest expiring within three days says so, and a later one that
// gives it more time says nothing.
TEST_F(ToolRelease, WarnsWhenTheManifestItPublishesExpiresWithinThreeDays) {
    ManifestKey key = make_manifest_key(m_dir.path());
    std::string m = (m_site / "manifest.json").string();
    std::string output;
    ASSERT_EQ(release("--key " + key.path + " --expires-in 2", &output), 0) << output;
    std::string expires = manifest()["expires"];
    EXPECT_NE(output.find("Warning: " + m + " expires at " + expires + ", in 4"), std::string::npos)
        << output;
    ASSERT_EQ(release("--key " + key.path + " --expires-in 30", &output), 0) << output;
    EXPECT_EQ(output.find(" expires at "), std::string::npos) << output;
}

// A build that needs two keys' signatures: a release signed by one is refused by the patcher with
// the count, the second signer adds theirs to the unchanged manifest once it verifies with the
// build's keys, and players then update. A manifest changed on the host is not co-signed.
TEST_F(ToolRelease, ASecondSignerCompletesWhatABuildOfTwoRequiredSignaturesTakes) {
    fs::create_directories(m_dir / "first");
    fs::create_directories(m_dir / "second");
    ManifestKey first = make_manifest_key(m_dir / "first");
    ManifestKey second = make_manifest_key(m_dir / "second");
    const std::string build_keys = first.public_key + "," + second.public_key;
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string m = (m_site / "manifest.json").string();
    std::string output;
    ASSERT_EQ(release("--key " + first.path, &output, base + "/"), 0) << output;
    auto verify_two = [&](std::string* out) {
        return tool("manifest verify " + m + " --public-keys " + build_keys +
                        " --signatures-required 2",
                    out);
    };
    const std::string too_few = "valid signatures found: 1, needed: 2 (of 2 configured key(s))";
    EXPECT_EQ(verify_two(&output), 1);
    EXPECT_NE(output.find(too_few), std::string::npos) << output;

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    fs::path game = m_dir / "game";
    fs::copy(m_old, game, fs::copy_options::recursive);
    auto before = client_view(game);
    ::setenv("QUORVANE_MANIFEST_SIGNATURES_REQUIRED", "2", 1);
    auto refused = run_patcher(game, base, "", build_keys);
    EXPECT_NE(refused.status, 0) << refused.output;
    EXPECT_NE(refused.output.find("Manifest signature is missing or invalid: the manifest is "
                                  "signed by too few of the configured keys: " +
                                  too_few),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(client_view(game), before);

    // The second signer's key has not signed it: without the build's keys the tool refuses, as
    // for any manifest its key cannot vouch for.
    std::string signature = qv::test::read_text(m + ".sig");
    EXPECT_EQ(tool("manifest sign " + m + " --key " + second.path, &output), 1);
    EXPECT_EQ(qv::test::read_text(m + ".sig"), signature);
    ASSERT_EQ(tool("manifest sign " + m + " --key " + second.path + " --public-keys " + build_keys,
                   &output),
              0)
        << output;
    EXPECT_NE(output.find(m + " is signed by 2 of the 2 keys of --public-keys"), std::string::npos)
        << output;
    EXPECT_NE(qv::test::read_text(m + ".sig").find(signature), std::string::npos)
        << "the first signature stays";
    EXPECT_EQ(verify_two(&output), 0) << output;
    auto updated = run_patcher(game, base, "", build_keys);
    ::unsetenv("QUORVANE_MANIFEST_SIGNATURES_REQUIRED");
    EXPECT_EQ(updated.status, 0) << updated.output;
    EXPECT_EQ(client_view(game), client_view(m_new)) << updated.output;

    // A manifest edited on the host verifies with neither key: no signature is added to it.
    Json edited = manifest();
    edited["patches"][0]["url"] = "http://evil.example/p";
    qv::test::write_text(m, edited.dump(2) + "\n");
    signature = qv::test::read_text(m + ".sig");
    EXPECT_EQ(tool("manifest sign " + m + " --key " + second.path + " --public-keys " + build_keys,
                   &output),
              1);
    EXPECT_NE(output.find(m + " is not signed by any key of --public-keys"), std::string::npos)
        << output;
    EXPECT_EQ(qv::test::read_text(m + ".sig"), signature);
}

// Killed at each rename a signed release makes (each step of its publication), the site holds a
// manifest and signature that verify at every moment, and the same release run again finishes
// it: the players' folder, no scratch folder left in the site.
TEST_F(ToolRelease, AReleaseKilledAtAnyStepIsFinishedByRunningItAgain) {
    // The kills are injected by strace, so the test fails here with a plain reason where strace is
    // missing.
    ASSERT_EQ(qv::test::run_command("strace -V >/dev/null 2>&1").status, 0) << "needs strace";
    ManifestKey key = make_manifest_key(m_dir.path());
    std::string output;
    fs::path players = m_dir / "players";
    ASSERT_EQ(release("--key " + key.path + " --players-dir " + players.string(), &output), 0)
        << output;
    fs::path newer = m_dir / "newer";
    fs::copy(m_new, newer, fs::copy_options::recursive);
    qv::test::write_text(newer / "readme.txt", "newer readme");
    qv::test::write_text(newer / "notice.txt", "notice");
    // A copy of the site after the first release; each round starts from it, so the number of
    // renames stays comparable between rounds.
    fs::path site_before = m_dir / "site-before";
    fs::copy(m_site, site_before, fs::copy_options::recursive);

    std::string m = (m_site / "manifest.json").string();
    // The command that is interrupted and then repeated without change. It starts from the players
    // folder, as a further release must.
    std::string next = "release " + players.string() + " " + newer.string() + " --site " +
                       m_site.string() + " --base-url http://files.example/r/ --key " + key.path +
                       " --players-dir " + (m_dir / "players-next").string();
    // Checks the manifest against its signature file with the public key, as both are in the site
    // at that moment.
    auto verifies = [&] {
        return tool("manifest verify " + m + " --public-keys " + key.public_key, &output) == 0;
    };
    int kills = 0;
    // Round N kills the release at its Nth rename. The loop has no fixed end: once N is greater
    // than the number of renames, nothing is killed and the run exits with 0.
    for (int rename = 1;; ++rename) {
        SCOPED_TRACE("killed at rename " + std::to_string(rename));
        // Removes what the previous round left, including the players folder, which would
        // otherwise be there before the release makes it.
        fs::remove_all(m_site);
        fs::remove_all(m_dir / "players-next");
        fs::copy(site_before, m_site, fs::copy_options::recursive);
        // A sanitized build's leak check cannot run under a tracer: off for this run.
        auto killed = qv::test::run_command(
            "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -o /dev/null -e "
            "trace=rename -e inject=rename:signal=SIGKILL:when=" +
            std::to_string(rename) + " " + QV_TOOL_BINARY + " " + next + " >/dev/null 2>&1");
        if (killed.status == 0)
            break; // past the last rename: the release ran through
        ++kills;
        // Stops the loop if the release keeps failing for some other reason, which would otherwise
        // look like a kill in each round.
        ASSERT_LT(rename, 100) << "the release never ran through";
        // Checked before the repeat, so this is the state players could fetch while the
        // publication was interrupted.
        EXPECT_TRUE(verifies()) << output;
        ASSERT_EQ(tool(next, &output), 0) << output;
        EXPECT_TRUE(verifies()) << output;
        // The signatures of the manifest before and after: a cache that still serves the one
        // before beside the new signature file is not refused either.
        std::string signature = qv::test::read_text(m + ".sig");
        // One signature per line, so two newlines mean two signatures.
        EXPECT_EQ(std::count(signature.begin(), signature.end(), '\n'), 2) << signature;
        fs::create_directories(m_dir / "cache");
        // Pairs the old manifest with the new signature file, as a cache could serve them, in a
        // folder of its own so the site is not touched.
        fs::copy_file(site_before / "manifest.json", m_dir / "cache/manifest.json",
                      fs::copy_options::overwrite_existing);
        qv::test::write_text(m_dir / "cache/manifest.json.sig", signature);
        EXPECT_EQ(tool("manifest verify " + (m_dir / "cache/manifest.json").string() +
                           " --public-keys " + key.public_key,
                       &output),
                  0)
            << output;
        // The repeat must give the full client, not just the part that the killed run had not
        // done.
        EXPECT_EQ(client_view(m_dir / "players-next"), client_view(newer));
        EXPECT_FALSE(fs::exists(m_site / ".quorvane-release.tmp"));
        // Seven entries from the first release plus readme.txt and notice.txt; a repeat that added
        // its entries twice would give more.
        EXPECT_EQ(manifest()["patches"].size(), 9u);
    }
    EXPECT_GE(kills, 4); // the files, both signature steps and the manifest at least
}

// What players get: a release served by `quorvane-tool serve`, applied by the patcher in terminal
// mode to a copy of the old client, which then passes the final check and the key step.
TEST_F(ToolRelease, PlayersPatchersBringTheOldClientToTheNewOne) {
    // The port is chosen before the release because the base URL goes into the manifest, and the
    // server must later answer at that very address.
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string output;
    ASSERT_EQ(release("", &output, base + "/"), 0) << output;
    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    // The published URLs hold this port, so a server on another one would make the downloads fail.
    ASSERT_EQ(server.port(), port);

    fs::path game = m_dir / "player";
    fs::copy(m_old, game, fs::copy_options::recursive);
    // The player starts without a state file, so all seven entries have to be applied.
    fs::remove(game / "patcher_state.json");
    auto run = run_patcher(game, base);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.output.ends_with("Game is ready!\n\nLaunching game...\n")) << run.output;
    EXPECT_EQ(client_view(game), client_view(m_new));
    // The keys 7, 8 and 9 come from serve.json, so finding them in the executable shows that the
    // key step used the served answer.
    EXPECT_NE(qv::test::read_text(game / "Quorvane.exe").find(qv::test::key_block(7, 8, 9)),
              std::string::npos);
    EXPECT_EQ(qv::test::read_text(game / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": 7\n}");
}

// The client index: a new player's empty folder is installed from it to a playable client, and
// the next ordinary run repairs every file of the index, a damaged vouched archive as a deleted
// file the manifest does not vouch for, and /repair then finds the client as released. Files the
// index does not name stay.
TEST_F(ToolRelease, TheClientIndexInstallsNewPlayersAndRepairsDamage) {
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string output;
    fs::path players = m_dir / "players";
    ASSERT_EQ(release("--players-dir " + players.string(), &output, base + "/"), 0) << output;
    Json reference = manifest()["client_index"];
    std::string url = reference["url"].get<std::string>();
    ASSERT_TRUE(url.starts_with(base + "/")) << url;
    std::string text = qv::test::read_text(m_site / url.substr(base.size() + 1));
    EXPECT_EQ(reference["size"].get<std::size_t>(), text.size());
    auto index = qv::protocol::decode_client_index(text);
    ASSERT_TRUE(index) << index.error().message();
    EXPECT_EQ(index->last_id, 7u);
    std::map<std::string, std::string> listed;
    for (const auto& file : index->files) {
        listed[file.path] = file.content;
        EXPECT_EQ(qv::hashing::compute_file_hash(m_site / "blobs" / file.content).value(),
                  file.content);
    }
    std::map<std::string, std::string> held;
    for (const auto& item : fs::recursive_directory_iterator(players)) {
        std::string path = item.path().lexically_relative(players).generic_string();
        if (item.is_regular_file() && path != "patcher_state.json")
            held[path] = qv::hashing::compute_file_hash(item.path()).value();
    }
    EXPECT_EQ(listed, held);
    EXPECT_EQ(qv::test::read_text(players / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": 7\n}");

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    fs::path game = m_dir / "new player";
    fs::create_directories(game);
    // Started in the player's folder by a patcher kept elsewhere: nothing is installed there.
    auto elsewhere = run_patcher(game, base);
    EXPECT_NE(elsewhere.output.find("the game is installed only beside the patcher. Put the "
                                    "patcher in the folder the game should go to and start it "
                                    "from its own folder."),
              std::string::npos)
        << elsewhere.output;
    EXPECT_TRUE(fs::is_empty(game));
    // The patcher in the player's folder installs the client beside itself.
    fs::path patcher = game / fs::path(QV_PATCHER_BINARY).filename();
    fs::copy_file(QV_PATCHER_BINARY, patcher);
    auto installed = run_patcher(game, base, "", "", "", patcher);
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_TRUE(installed.output.ends_with("Game is ready!\n\nLaunching game...\n"))
        << installed.output;
    EXPECT_EQ(client_view(game), client_view(m_new));
    EXPECT_EQ(qv::test::read_text(game / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": 7\n}");
    auto again = run_patcher(game, base);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.output.find("Installing"), std::string::npos) << again.output;

    std::string archive = qv::test::read_text(game / "data.grf");
    archive[archive.size() / 2] ^= 1;
    qv::test::write_text(game / "data.grf", archive);
    fs::remove(game / "readme.txt");
    qv::test::write_text(game / "screenshot.bmp", "mine");
    auto repaired = run_patcher(game, base);
    ASSERT_EQ(repaired.status, 0) << repaired.output;
    EXPECT_EQ(qv::test::read_text(game / "data.grf"), qv::test::read_text(players / "data.grf"));
    EXPECT_FALSE(fs::exists(game / "data.grf.repair-old")); // the old bytes go at exit
    EXPECT_EQ(qv::test::read_text(game / "readme.txt"), qv::test::read_text(players / "readme.txt"))
        << "a file the manifest does not vouch for was not restored";

    auto full = run_patcher(game, base, "/repair");
    ASSERT_EQ(full.status, 0) << full.output;
    EXPECT_EQ(qv::test::read_text(game / "screenshot.bmp"), "mine");
    fs::remove(game / "screenshot.bmp");
    EXPECT_EQ(client_view(game), client_view(m_new));
}

// A release run again republishes what the file host no longer holds as published: a blob of
// the client index with other bytes of the same size (its time kept), a blob cut short, one of
// the release's files cut short, the index itself; a new player's install from the site then
// works.
TEST_F(ToolRelease, TheSameReleaseAgainPublishesFilesChangedOnTheFileHostAgain) {
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string output;
    ASSERT_EQ(release("", &output, base + "/"), 0) << output;
    std::string index_url = manifest()["client_index"]["url"].get<std::string>();
    auto index = qv::protocol::decode_client_index(
        qv::test::read_text(m_site / index_url.substr(base.size() + 1)));
    ASSERT_TRUE(index);
    auto blob_of = [&](const std::string& path) {
        for (const auto& file : index->files) {
            if (file.path == path)
                return m_site / qv::protocol::blob_name(file);
        }
        ADD_FAILURE() << path << " is not in the index";
        return fs::path();
    };
    std::string readme_url = manifest()["patches"][4]["url"];
    ASSERT_EQ(manifest()["patches"][4]["path"], "readme.txt");

    struct Damage {
        fs::path file;
        std::function<std::string(std::string)> change;
    };
    const Damage damages[] = {
        {blob_of("readme.txt"),
         [](std::string bytes) {
             bytes[0] ^= 0x20;
             return bytes;
         }},
        {blob_of("data.grf"), [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
        {m_site / readme_url.substr(readme_url.rfind('/') + 1),
         [](std::string bytes) { return bytes.substr(0, 3); }},
        {m_site / index_url.substr(base.size() + 1),
         [](std::string bytes) {
             bytes[bytes.size() / 2] ^= 0x01;
             return bytes;
         }},
    };
    std::map<fs::path, std::string> published;
    for (const Damage& damage : damages) {
        published[damage.file] = qv::test::read_text(damage.file);
        auto time = fs::last_write_time(damage.file);
        qv::test::write_text(damage.file, damage.change(published[damage.file]));
        fs::last_write_time(damage.file, time);
    }

    ASSERT_EQ(release("", &output, base + "/"), 0) << output;
    EXPECT_NE(output.find("Nothing new"), std::string::npos) << output;
    for (const Damage& damage : damages) {
        EXPECT_EQ(qv::test::read_text(damage.file), published[damage.file]) << damage.file;
        EXPECT_NE(output.find("Published " + damage.file.string() +
                              " again: the file host's copy had another size or other bytes"),
                  std::string::npos)
            << output;
    }
    // Once sound, the site is left as it is.
    ASSERT_EQ(release("", &output, base + "/"), 0) << output;
    EXPECT_EQ(output.find("again"), std::string::npos) << output;

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    fs::path game = m_dir / "new player";
    fs::create_directories(game);
    fs::path patcher = game / fs::path(QV_PATCHER_BINARY).filename(); // installs beside itself
    fs::copy_file(QV_PATCHER_BINARY, patcher);
    auto installed = run_patcher(game, base, "", "", "", patcher);
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(client_view(game), client_view(m_new)) << installed.output;
}

// A player on release 2 who is served release 1's signed manifest, its signature and its index
// again (a cache that still holds them, or a replay before they expire) keeps release 2: nothing
// is patched or repaired from them, the log says why, and the run goes on to the game.
TEST_F(ToolRelease, AStaleSignedManifestChangesNothingInTheGameFolder) {
    ManifestKey key = make_manifest_key(m_dir.path());
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string output;
    fs::path players1 = m_dir / "players1";
    fs::path players2 = m_dir / "players2";
    ASSERT_EQ(release("--vouch '*.TXT' 'data.?rf' --key " + key.path + " --players-dir " +
                          players1.string(),
                      &output, base + "/"),
              0)
        << output;
    const fs::path manifest_file = m_site / "manifest.json";
    const fs::path signature_file = m_site / "manifest.json.sig";
    const std::string first_manifest = qv::test::read_text(manifest_file);
    const std::string first_signature = qv::test::read_text(signature_file);
    const std::string first_index = manifest()["client_index"]["url"].get<std::string>();

    fs::path newer = m_dir / "newer";
    fs::copy(m_new, newer, fs::copy_options::recursive);
    qv::test::write_text(newer / "readme.txt", "newer readme");
    qv::test::write_text(
        newer / "data.grf",
        qv::test::TestArchive{.entries = {{.name = "data\\a.txt", .content = "ALPHA 2"},
                                          {.name = "data\\noise.bin", .content = noise(4000)}}}
            .bytes());
    ASSERT_EQ(tool("release " + players1.string() + " " + newer.string() + " --site " +
                       m_site.string() + " --base-url " + base + "/ --key " + key.path +
                       " --players-dir " + players2.string(),
                   &output),
              0)
        << output;
    ASSERT_NE(manifest()["client_index"]["url"].get<std::string>(), first_index);

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    fs::path game = m_dir / "player";
    fs::copy(m_old, game, fs::copy_options::recursive);
    fs::remove(game / "patcher_state.json");
    auto updated = run_patcher(game, base, "", key.public_key);
    ASSERT_EQ(updated.status, 0) << updated.output;
    ASSERT_EQ(client_view(game), client_view(players2));
    const std::string state = qv::test::read_text(game / "patcher_state.json");
    ASSERT_EQ(state, "{\n  \"last_applied_patch_id\": 9\n}");

    // Release 1 served again; the index it names is still on the site.
    qv::test::write_text(manifest_file, first_manifest);
    qv::test::write_text(signature_file, first_signature);
    ASSERT_EQ(tool("manifest verify " + manifest_file.string() + " --public-keys " + key.public_key,
                   &output),
              0)
        << output;
    auto view = client_view(game);
    for (const char* switches : {"", "/repair"}) {
        SCOPED_TRACE(switches);
        auto stale = run_patcher(game, base, switches, key.public_key, "warn");
        EXPECT_EQ(stale.status, 0) << stale.output;
        EXPECT_NE(stale.output.find("The manifest's highest patch ID is 7, below the 9 this "
                                    "installation has applied: no patch of it will be applied "
                                    "and no file repaired from it"),
                  std::string::npos)
            << stale.output;
        EXPECT_EQ(stale.output.find("Repairing"), std::string::npos) << stale.output;
        EXPECT_NE(stale.output.find("Game is ready!\n\nLaunching game...\n"), std::string::npos)
            << stale.output;
        EXPECT_EQ(client_view(game), view);
        EXPECT_EQ(qv::test::read_text(game / "patcher_state.json"), state);
    }
}

// Two releases of a chain, brought to a player in one run through a real HTTP server: when a
// file of the first answers 404 in the middle of the run (not uploaded yet), data.grf holds no
// patch of the second release, the saved id is the entry before that file, and once the file is
// there the next run completes.
TEST_F(ToolRelease, AFileMissingOnTheServerMidRunLeavesTheArchiveAsTheSavedIdSays) {
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::string output;
    fs::path players1 = m_dir / "players1";
    fs::path players2 = m_dir / "players2";
    ASSERT_EQ(release("--players-dir " + players1.string(), &output, base + "/"), 0) << output;
    fs::path newer = m_dir / "newer";
    fs::copy(m_new, newer, fs::copy_options::recursive);
    qv::test::write_text(
        newer / "data.grf",
        qv::test::TestArchive{.entries = {{.name = "data\\a.txt", .content = "ALPHA 2"},
                                          {.name = "data\\noise.bin", .content = noise(4000)}}}
            .bytes());
    ASSERT_EQ(tool("release " + players1.string() + " " + newer.string() + " --site " +
                       m_site.string() + " --base-url " + base + "/ --players-dir " +
                       players2.string(),
                   &output),
              0)
        << output;
    const Json published = manifest();
    std::vector<int> archive_patches;
    for (const Json& entry : published["patches"]) {
        if (entry["type"] == "grf" && entry["target_grf"] == "data.grf")
            archive_patches.push_back(entry["id"].get<int>());
    }
    ASSERT_EQ(archive_patches.size(), 2u);
    // The largest file published between the two patches of data.grf.
    Json missing;
    for (const Json& entry : published["patches"]) {
        int id = entry["id"].get<int>();
        if (entry["type"] == "file" && id > archive_patches[0] && id < archive_patches[1] &&
            (missing.is_null() || entry["size"] > missing["size"]))
            missing = entry;
    }
    ASSERT_FALSE(missing.is_null());
    std::string url = missing["url"].get<std::string>();
    fs::path hosted = m_site / url.substr(base.size() + 1);
    fs::path kept = m_dir / "kept-aside";
    fs::rename(hosted, kept);

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    fs::path game = m_dir / "player";
    fs::copy(m_old, game, fs::copy_options::recursive);
    auto failed = run_patcher(game, base);
    EXPECT_NE(failed.status, 0) << failed.output;
    EXPECT_NE(failed.output.find("HTTP 404 Not Found"), std::string::npos) << failed.output;
    int saved = missing["id"].get<int>() - 1;
    EXPECT_EQ(qv::test::read_text(game / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": " + std::to_string(saved) + "\n}");
    EXPECT_EQ(entries_of(game / "data.grf"), entries_of(players1 / "data.grf"));

    fs::rename(kept, hosted);
    auto completed = run_patcher(game, base);
    ASSERT_EQ(completed.status, 0) << completed.output;
    EXPECT_EQ(client_view(game), client_view(players2));
    EXPECT_EQ(qv::test::read_text(game / "patcher_state.json"),
              "{\n  \"last_applied_patch_id\": " + published["patches"].back()["id"].dump() +
                  "\n}");
}

// A site whose archives are patched in place: through three releases, the second of which
// replaces most of data.grf (a compaction), the hash the release vouches for is the hash of the
// archive a player's patcher writes, and the in-place releases leave the old bytes where they were.
TEST_F(ToolRelease, InPlaceReleasesVouchForWhatPlayersGetThroughACompaction) {
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    fs::create_directories(m_site);
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    auto file_hash = [](const fs::path& path) {
        auto hash = qv::hashing::compute_file_hash(path);
        return hash ? *hash : std::string("unreadable");
    };
    fs::path game = m_dir / "player";
    fs::copy(m_old, game, fs::copy_options::recursive);

    fs::path from = m_old;
    fs::path to = m_new;
    std::string output;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        fs::path players = m_dir / ("players" + std::to_string(i));
        std::string before = qv::test::read_text(from / "data.grf");
        ASSERT_EQ(tool("release " + from.string() + " " + to.string() + " --site " +
                           m_site.string() + " --base-url " + base + "/ --players-dir " +
                           players.string(),
                       &output),
                  0)
            << output;
        const Json published = manifest();
        EXPECT_EQ(published["grf_layout"], "in-place");
        std::string vouched = published["file_hashes"]["data.grf"][0].get<std::string>();
        EXPECT_EQ(file_hash(players / "data.grf"), vouched);

        auto run = run_patcher(game, base);
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(file_hash(game / "data.grf"), vouched);
        EXPECT_EQ(client_view(game), client_view(to));
        EXPECT_FALSE(fs::exists(game / "data.grf.journal"));

        std::string after = qv::test::read_text(game / "data.grf");
        bool kept_in_place =
            after.size() > before.size() && after.compare(46, before.size() - 46, before, 46) == 0;
        EXPECT_EQ(kept_in_place, i != 2) << "compacted only when most of it is replaced";

        fs::path next = m_dir / ("new" + std::to_string(i + 1));
        fs::copy(to, next, fs::copy_options::recursive);
        std::vector<qv::test::TestEntry> entries = {
            {.name = "data\\a.txt", .content = "ALPHA " + std::to_string(i + 1)},
            {.name = "data\\c.txt", .content = "charlie"},
            {.name = "data\\noise.bin", .content = noise(i + 1 >= 2 ? 4100 : 4000)}};
        qv::test::write_text(next / "data.grf", qv::test::TestArchive{.entries = entries}.bytes());
        from = players;
        to = next;
    }
}

} // namespace

// `bytes` with a few bytes changed at `at`, as a new build of a large file changes it.
std::string edited_at(std::string bytes, std::size_t at, const std::string& change) {
    bytes.replace(at, change.size(), change);
    return bytes;
}

// The sizes of the files a patcher's log says it downloaded from `base`, by URL.
std::map<std::string, std::uint64_t> downloads_in(const std::string& log, const std::string& base,
                                                  const fs::path& site) {
    std::map<std::string, std::uint64_t> sizes;
    const std::string marker = "Downloading: " + base + "/";
    for (std::size_t at = log.find(marker); at != std::string::npos;
         at = log.find(marker, at + 1)) {
        std::size_t start = at + marker.size();
        std::string name = log.substr(start, log.find(' ', start) - start);
        sizes[name] = fs::file_size(site / name);
    }
    return sizes;
}

TEST_F(ToolRelease, AChainOfReleasesPublishesDeltasAndEachPlayerUsesTheOneFromItsFile) {
    int port = qv::test::unused_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::string> versions = {noise(300000)};
    for (int i = 1; i <= 3; ++i)
        versions.push_back(edited_at(versions.back(), 50000 * i, "release " + std::to_string(i)));
    qv::test::write_text(m_old / "video.bin", versions[0]);
    qv::test::write_text(m_new / "video.bin", versions[1]);
    std::string output;
    fs::path from = m_old;
    fs::path to = m_new;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        fs::path players = m_dir / ("players" + std::to_string(i));
        ASSERT_EQ(tool("release " + from.string() + " " + to.string() + " --site " +
                           m_site.string() + " --base-url " + base + "/ --players-dir " +
                           players.string(),
                       &output),
                  0)
            << output;
        fs::path next = m_dir / ("new" + std::to_string(i + 1));
        fs::copy(to, next, fs::copy_options::recursive);
        qv::test::write_text(next / "video.bin", versions[std::min(i + 1, 3)]);
        from = players;
        to = next;
    }
    auto hash_of = [](const std::string& text) {
        return qv::hashing::blake3_hex(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // Each release's entry starts from the old client's file and those the earlier indexes list.
    std::vector<Json> entries;
    Json published = manifest();
    for (const Json& entry : published["patches"]) {
        if (entry.value("path", std::string()) == "video.bin")
            entries.push_back(entry);
    }
    ASSERT_EQ(entries.size(), 3u);
    std::vector<std::vector<std::string>> expected_from = {
        {hash_of(versions[0])},
        {hash_of(versions[1])},
        {hash_of(versions[2]), hash_of(versions[1])}};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(entries[i].contains("delta")) << entries[i].dump();
        std::vector<std::string> from_hashes;
        for (const Json& delta : entries[i]["delta"]) {
            from_hashes.push_back(delta["from"].get<std::string>());
            std::string url = delta["url"].get<std::string>();
            fs::path published = m_site / url.substr(base.size() + 1);
            EXPECT_EQ(fs::file_size(published), delta["size"].get<std::uint64_t>());
            EXPECT_EQ(hash_of(qv::test::read_text(published)), delta["hash"].get<std::string>());
            EXPECT_LT(delta["size"].get<std::uint64_t>(), 3000u); // of a 300000-byte file
        }
        EXPECT_EQ(from_hashes, expected_from[i]);
    }

    qv::test::write_text(m_dir / "serve.json",
                         R"({"signing_key": ")" + qv::test::k_test_signing_key +
                             R"(", "keys": {"key1": 7, "key2": 8, "key3": 9}})");
    qv::test::ServeProcess server(QV_TOOL_BINARY, m_site, m_dir / "serve.json", port);
    ASSERT_EQ(server.port(), port);
    auto whole_url = [&](std::size_t entry) {
        return entries[entry]["url"].get<std::string>().substr(base.size() + 1);
    };
    auto delta_url = [&](std::size_t entry, std::size_t delta) {
        return entries[entry]["delta"][delta]["url"].get<std::string>().substr(base.size() + 1);
    };
    // A player two releases behind takes the first entry's delta, then the last entry whole (its
    // starting bytes are not there while its download runs ahead); one release behind, only the
    // last entry's delta from the file it holds.
    struct Player {
        fs::path folder;
        std::map<std::string, std::uint64_t> video_downloads;
    };
    std::vector<Player> players = {
        {m_dir / "players1", {{delta_url(1, 0), 0}, {whole_url(2), 0}}},
        {m_dir / "players2", {{delta_url(2, 0), 0}}},
    };
    for (Player& player : players) {
        SCOPED_TRACE(player.folder.string());
        fs::path game = m_dir / "player";
        fs::remove_all(game);
        fs::copy(player.folder, game, fs::copy_options::recursive);
        auto run = run_patcher(game, base, "", "", "info");
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_TRUE(qv::test::read_text(game / "video.bin") == versions[3]);
        std::map<std::string, std::uint64_t> video;
        for (const auto& [name, size] : downloads_in(run.output, base, m_site)) {
            if (name.starts_with("video.") || name.starts_with("deltas/video."))
                video[name] = size;
        }
        for (auto& [name, size] : player.video_downloads)
            size = fs::file_size(m_site / name);
        EXPECT_EQ(video, player.video_downloads) << run.output;
    }
}
