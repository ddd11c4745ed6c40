/*
 * Tests binary deltas at two levels. The first tests call `apply_delta` and `delta_starting_from`
 * directly, with deltas made here by zstd. The `DeltaRun` tests run the whole patch step on a
 * temporary game folder: they write the player's file, serve deltas and whole files from a fake
 * client, set the pending entries and call `run`. The bytes on the disk and the number of requests
 * per URL then tell whether the delta or the whole file was used.
 */
#include "hashing/file_hash.hpp"
#include "support/fake_http_client.hpp"
#include "support/key_block.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/delta.hpp"
#include "update/patch_run.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <zstd.h>

namespace qv::update {
namespace {

std::string blake3_of(const std::string& text) {
    return hashing::blake3_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A delta as the tool makes one: `data` compressed with `reference` as its prefix.
std::string make_delta(const std::string& reference, const std::string& data, int window_log = 0) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // The window log decides how much memory a decoder needs, which lets a test make a frame that
    // is refused for its window alone.
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log); // 0: zstd's choice
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    // The frame ends with a checksum of the content, so a decoder can notice damage that still
    // decodes.
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    // zstd only refers to the prefix and uses it for the next frame alone, so `reference` must
    // stay alive until the compression is done. A decoder needs the same prefix.
    ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// Bytes that compress poorly on their own and well against each other.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        // A linear congruential generator: the same seed gives the same bytes. The top byte is
        // taken because the low bits of such a generator repeat after short periods.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Replaces 5 bytes in place and inserts 14, so 200000 bytes become 200014 and everything after the
// insertion is shifted. The input needs at least 40000 bytes, or `insert` throws.
std::string edited(std::string bytes) {
    bytes.replace(1000, 5, "EDIT!");
    bytes.insert(40000, "inserted bytes");
    return bytes;
}

TEST(ApplyDelta, RebuildsTheFileAndRefusesWhatDoesNotDecodeToIt) {
    test::TempDir dir;
    std::string old_bytes = noise(200000, 1);
    std::string new_bytes = edited(old_bytes);
    std::string delta = make_delta(old_bytes, new_bytes);
    // The window of 2^17 bytes is kept small so that this frame passes the memory limit and is
    // stopped by the size of its output.
    std::string bomb = make_delta({}, std::string(64 * 1024 * 1024, '\0'), 17);
    // The same zeros with the window left to zstd, which picks one too wide for a 4096-byte file;
    // this frame fails before the output size matters.
    std::string wide = make_delta({}, std::string(64 * 1024 * 1024, '\0'));
    std::string damaged = delta;
    damaged[damaged.size() / 2] ^= 0x55;
    struct Case {
        const char* name;
        std::string delta;
        std::uint64_t size;
        const char* why; // empty: rebuilt
    } cases[] = {
        {"good", delta, new_bytes.size(), ""},
        {"inflates beyond the entry's size", delta, new_bytes.size() - 10,
         "it decodes to more than the file's"},
        {"decompression bomb", bomb, 4096, "it decodes to more than the file's 4096 bytes"},
        // Its window would take more memory than the file and the one it starts from.
        {"a window wider than the files", wide, 4096, "Frame requires too much memory"},
        {"shorter than the entry", delta, new_bytes.size() + 1, "it decodes to"},
        {"damaged", damaged, new_bytes.size(), ""},
        {"cut short", delta.substr(0, delta.size() - 20), new_bytes.size(),
         "it ends before its frame does"},
        {"data after its frame", delta + "x", new_bytes.size(), "data follows its frame"},
    };
    // `out` is not removed between cases. The good case leaves 200014 bytes there, so the size
    // check after the next failure also shows that the old output was not left in place.
    for (const Case& test : cases) {
        test::write_text(dir / "delta", test.delta);
        auto applied = apply_delta(old_bytes, dir / "delta", dir / "out", test.size);
        // The good case is told by its name, not by an empty `why`, because the damaged one has an
        // empty `why` too.
        if (std::string(test.name) == "good") {
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_EQ(test::read_text(dir / "out"), new_bytes);
            continue;
        }
        ASSERT_FALSE(applied) << test.name;
        // With an empty `why` only the common start of the message is required: which check
        // notices the damage depends on the byte that was hit.
        EXPECT_NE(applied.error().message().find("cannot be applied: " + std::string(test.why)),
                  std::string::npos)
            << test.name << ": " << applied.error().message();
        // Never more than the entry's size on the disk, whatever the delta decodes to.
        EXPECT_LE(std::filesystem::file_size(dir / "out"), test.size) << test.name;
    }
}

// The result points into `patch.deltas`, so it is valid only as long as the patch is. No match
// gives null, which the caller takes as "no delta".
TEST(ApplyDelta, ChoosesTheDeltaStartingFromTheCurrentFile) {
    protocol::FilePatch patch;
    patch.deltas = {{"AA", "u1", 1, "h1"}, {"bb", "u2", 2, "h2"}};
    EXPECT_EQ(delta_starting_from(patch, "aa"), &patch.deltas[0]); // hex in any letter case
    EXPECT_EQ(delta_starting_from(patch, "BB"), &patch.deltas[1]);
    EXPECT_EQ(delta_starting_from(patch, "cc"), nullptr);
}

// A patch run over a game folder whose files are served by a fake server.
class DeltaRun : public ::testing::Test {
protected:
    DeltaRun() {
        m_patcher = make_shared_value(make_patcher(
            config::PatcherConfig{.game_exe = "Quorvane.exe", .game_dir = m_dir.path()}));
    }

    static std::string url(const std::string& name) { return "https://files.test/files/" + name; }

    void serve(const std::string& name, const std::string& content) {
        // The handler keeps its own copy of the content, as it runs long after the argument is
        // gone. Serving a name again must replace its content; the fallback test relies on that.
        m_client.on(url(name), [content](const net::Request& request) {
            return test::file_reply(request, content);
        });
    }

    // A "file" entry for `path` whose new bytes are `content`, with `deltas` listed.
    void pending(const std::string& path, const std::string& content,
                 std::vector<protocol::FileDelta> deltas) {
        // There is one "whole" URL, so a test with several entries has to serve its files under
        // names of its own.
        serve("whole", content);
        protocol::FilePatch patch{1,
                                  path,
                                  url("whole"),
                                  blake3_of(content),
                                  content.size(),
                                  std::nullopt,
                                  std::move(deltas)};
        // The list is replaced, not extended, so a test can call this again for its next round.
        m_patcher->with(
            [&](Patcher& patcher) { patcher.pending_patches = {protocol::PatchEntry{patch}}; });
    }

    // Counts from the start of the test, over all its runs; a test that runs several times must
    // compare with an earlier count or expect the sum.
    std::size_t requests_of(const std::string& name) const {
        auto requests = m_client.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [&](const net::Request& request) { return request.url == url(name); }));
    }

    Result<> run() { return apply_patches(m_patcher, m_progress, m_client, m_hasher); }

    // Must stay ahead of `m_hasher`, which is constructed from its path. Being first, it is also
    // destroyed last, after the members that work in the folder.
    test::TempDir m_dir;
    test::FakeHttpClient m_client;
    hashing::FileHasher m_hasher{m_dir.path()};
    SharedPtr<Patcher> m_patcher;
    UpdateProgress m_progress;
};

TEST_F(DeltaRun, AFileIsRebuiltFromTheDeltaThatStartsFromIt) {
    std::string old_bytes = noise(300000, 2);
    std::string new_bytes = edited(old_bytes);
    test::write_text(m_dir / "data/video.bin", old_bytes);
    std::string delta = make_delta(old_bytes, new_bytes);
    serve("delta", delta);
    // The first delta starts from a hash the player's file does not have, so the right one must be
    // found by its starting hash and not by its position.
    pending("data/video.bin", new_bytes,
            {{std::string(64, 'e'), url("other"), 10, std::string(64, 'f')},
             {blake3_of(old_bytes), url("delta"), delta.size(), blake3_of(delta)}});
    test::LogCapture capture;
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "data/video.bin"), new_bytes);
    EXPECT_EQ(requests_of("delta"), 1u);
    EXPECT_EQ(requests_of("whole"), 0u);
    EXPECT_EQ(requests_of("other"), 0u);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data/video.bin.download.delta"));
    EXPECT_TRUE(capture.contains(
        fmt::format("Rebuilding data/video.bin from a delta of {} bytes", delta.size())));
}

// The game's executable starts from its canonical form: the keys the key step wrote are not
// what the delta was made from.
TEST_F(DeltaRun, AnExecutableIsRebuiltFromItsCanonicalForm) {
    // The block is placed at offset 300, well before the edits at 1000 and 40000, so the new
    // version keeps it intact.
    std::string block = test::k_anchor_bytes + test::k_mask_bytes;
    std::string published = test::image_with(50000, {{300, block + test::key_block(0, 0, 0)}});
    // Differs from the published file only in its three keys. Its own hash is therefore not the
    // one the delta lists, and its raw bytes are not the prefix the delta needs.
    std::string players = test::image_with(50000, {{300, block + test::key_block(7, 8, 9)}});
    std::string new_bytes = edited(published);
    test::write_text(m_dir / "Quorvane.exe", players);
    std::string delta = make_delta(published, new_bytes);
    serve("delta", delta);
    // The path is the `game_exe` of the fixture's configuration; the delta is listed under the
    // hash of the published form.
    pending("Quorvane.exe", new_bytes,
            {{blake3_of(published), url("delta"), delta.size(), blake3_of(delta)}});
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(test::read_text(m_dir / "Quorvane.exe"), new_bytes);
    EXPECT_EQ(requests_of("whole"), 0u);
}

TEST_F(DeltaRun, ADeltaFromAFileThePlayerDoesNotHaveIsSkipped) {
    std::string old_bytes = noise(100000, 3);
    std::string new_bytes = edited(old_bytes);
    std::string other = noise(100000, 4);
    std::string delta = make_delta(old_bytes, new_bytes);
    serve("delta", delta);
    // Two rounds: the player has another file, then none at all. The casts give both list elements
    // one type, without which the list could not be deduced.
    for (const std::string* current :
         {static_cast<const std::string*>(&other), static_cast<const std::string*>(nullptr)}) {
        // The first round leaves the new version here, which must not be the starting file of the
        // second. Removing a file that does not exist is no error.
        std::filesystem::remove(m_dir / "data/video.bin");
        if (current != nullptr)
            test::write_text(m_dir / "data/video.bin", *current);
        pending("data/video.bin", new_bytes,
                {{blake3_of(old_bytes), url("delta"), delta.size(), blake3_of(delta)}});
        auto result = run();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(test::read_text(m_dir / "data/video.bin"), new_bytes);
    }
    EXPECT_EQ(requests_of("delta"), 0u);
    // One download of the whole file for each of the two rounds.
    EXPECT_EQ(requests_of("whole"), 2u);
}

// Whatever goes wrong with a delta, the whole file is downloaded, and what the delta made is
// never put in place.
TEST_F(DeltaRun, ADeltaThatFailsFallsBackToTheWholeFile) {
    std::string old_bytes = noise(100000, 5);
    std::string new_bytes = edited(old_bytes);
    std::string delta = make_delta(old_bytes, new_bytes);
    std::string damaged = delta;
    damaged[damaged.size() / 2] ^= 0x55;
    // Its matches reach back by distances that land before the player's file.
    std::string other_version = old_bytes + noise(1000, 6);
    // The reference is 1000 bytes longer at its end than the player's file, so distances counted
    // back from the new data are 1000 too long for it.
    std::string from_other = make_delta(other_version, new_bytes);
    std::string other_bytes = new_bytes;
    // One bit differs and the size stays the same, so the delta decodes without complaint and only
    // the hash of the result gives it away.
    other_bytes[7] ^= 1;
    std::string wrong_output = make_delta(old_bytes, other_bytes);
    // Decodes to 8 bytes more than the entry's size.
    std::string longer = make_delta(old_bytes, new_bytes + "and more");
    // `served` and `listed` differ only in the first case, where the download itself does not
    // match the manifest. In the others the delta arrives as listed and fails later, when it is
    // decoded or its result is checked.
    struct Case {
        const char* name;
        std::string served;
        std::string listed; // the bytes whose size and hash the manifest gives
    } cases[] = {
        {"damaged on the way", damaged, delta},
        {"made from another file", from_other, from_other},
        {"decodes to other bytes", wrong_output, wrong_output},
        {"decodes beyond the file's size", longer, longer},
    };
    for (const Case& test : cases) {
        // The previous case ended with the new version in place; the delta has to find its
        // starting file again.
        test::write_text(m_dir / "data/video.bin", old_bytes);
        serve("delta", test.served);
        pending("data/video.bin", new_bytes,
                {{blake3_of(old_bytes), url("delta"), test.listed.size(), blake3_of(test.listed)}});
        std::size_t whole_before = requests_of("whole");
        // A new capture for each case, so the message found below cannot come from an earlier one.
        test::LogCapture capture;
        auto result = run();
        ASSERT_TRUE(result) << test.name << ": " << result.error().message();
        EXPECT_EQ(test::read_text(m_dir / "data/video.bin"), new_bytes) << test.name;
        EXPECT_EQ(requests_of("whole"), whole_before + 1) << test.name;
        // The reason in the parentheses differs between the cases, so only the text around it is
        // compared.
        EXPECT_TRUE(std::ranges::any_of(capture.messages(), [](const std::string& message) {
            return message.starts_with("data/video.bin: the delta cannot be used (") &&
                   message.ends_with("); downloading the whole file");
        })) << test.name;
        EXPECT_FALSE(std::filesystem::exists(m_dir / "data/video.bin.download.delta"));
    }
}

// Downloads run ahead of the entries applied: a second entry for the same file cannot know which
// bytes it will start from, and takes the whole file, however its deltas read.
TEST_F(DeltaRun, AFileAnEarlierEntryOfTheRunWritesTakesTheWholeFile) {
    std::string v1 = noise(100000, 7);
    std::string v2 = edited(v1);
    std::string v3 = edited(v2);
    test::write_text(m_dir / "data/video.bin", v1);
    std::string first = make_delta(v1, v2);
    // Served and listed correctly, so it would be usable if it were tried; the test shows that it
    // is not even requested.
    std::string second = make_delta(v2, v3);
    serve("first", first);
    serve("second", second);
    serve("v2", v2);
    serve("v3", v3);
    // The second entry also lists `first`, which starts from v1, the file on the disk when the run
    // begins. Choosing by that file would pick it and end with v2 instead of v3.
    m_patcher->with([&](Patcher& patcher) {
        patcher.pending_patches = {
            protocol::PatchEntry{protocol::FilePatch{
                1,
                "data/video.bin",
                url("v2"),
                blake3_of(v2),
                v2.size(),
                std::nullopt,
                {{blake3_of(v1), url("first"), first.size(), blake3_of(first)}}}},
            protocol::PatchEntry{protocol::FilePatch{
                2,
                "data/video.bin",
                url("v3"),
                blake3_of(v3),
                v3.size(),
                std::nullopt,
                {{blake3_of(v2), url("second"), second.size(), blake3_of(second)},
                 {blake3_of(v1), url("first"), first.size(), blake3_of(first)}}}}};
    });
    auto result = run();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(test::read_text(m_dir / "data/video.bin") == v3);
    // The first entry still uses its delta; only the second, for the same path, downloads the
    // whole file.
    EXPECT_EQ(requests_of("first"), 1u);
    EXPECT_EQ(requests_of("v2"), 0u);
    EXPECT_EQ(requests_of("second"), 0u);
    EXPECT_EQ(requests_of("v3"), 1u);
}

} // namespace
} // namespace qv::update
