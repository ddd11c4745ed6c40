// Repairs on a real file system that fills up while they write: a size-limited tmpfs mounted for
// the test (Linux, as root; skipped with the reason where mounting is not allowed).

#include "hashing/file_hash.hpp"
#include "support/fake_http_client.hpp"
#include "support/temp_dir.hpp"
#include "update/file_repair.hpp"
#include "update/repair.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace qv::update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_chunk = 64 * 1024;
constexpr std::chrono::milliseconds k_no_delays[] = {std::chrono::milliseconds(0)};
const std::string k_index_url = "https://files.test/r/client-index.json";

// A tmpfs of `size` bytes mounted at `folder` for the life of the object.
class SmallVolume {
public:
    SmallVolume(const fs::path& folder, std::uint64_t size) : m_folder(folder) {
        fs::create_directories(folder);
        std::string options = fmt::format("size={}", size);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0)
            m_mounted = true;
        else
            m_error = std::strerror(errno);
    }
    ~SmallVolume() {
        if (m_mounted)
            ::umount2(m_folder.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

    std::uint64_t free_bytes() const {
        struct statvfs info {};
        ::statvfs(m_folder.c_str(), &info);
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }

private:
    fs::path m_folder;
    bool m_mounted = false;
    std::string m_error;
};

// Bytes that differ from one chunk to the next: a chunk in the wrong place shows.
std::string counting_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// The disk fills up while the repair writes the third chunk: something else on the machine took
// the space, and gives it back a moment later. The repair stops at once with a text that names
// the folder and the disk; it never asks the server again as if the network had failed, and no
// file is put in place. Once there is room, the next repair puts the right file in place. The
// same for a small file, which comes whole through the downloader.
TEST(RepairOnASmallDisk, AWriteThatFailsPartWayStopsTheRepairAndReplacesNothing) {
    test::TempDir dir;
    SmallVolume volume(dir / "volume", 2 * 1024 * 1024);
    if (!volume.mounted())
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << volume.error()
                     << "); the fake disk of repair_test covers the same case";
    fs::path game = dir / "volume";
    const std::uint64_t room = 2 * k_chunk + k_chunk / 2; // two and a half chunks
    const struct Case {
        const char* name;
        std::string path;
        bool chunked;
    } cases[] = {{"a file in chunks", "data.grf", true},
                 {"a small file that comes whole", "notice.txt", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = counting_bytes(10 * k_chunk + 1000);
        test::write_text(dir / "source" / c.path, content);
        auto hashed = hashing::compute_chunked_hash(dir / "source" / c.path, k_chunk);
        ASSERT_TRUE(hashed) << hashed.error().message();
        protocol::ClientIndex index{.last_id = 1, .chunk_size = k_chunk, .files = {}};
        index.files.push_back(protocol::IndexedFile{
            .path = c.path,
            .size = content.size(),
            .hash = hashed->hash,
            .content = hashed->hash,
            .chunks = c.chunked ? hashed->chunks : std::vector<std::string>{}});
        protocol::Manifest manifest;
        manifest.client_index = protocol::IndexReference{k_index_url, 0, ""};

        fs::path filler = game / "someone else's.bin";
        int requests = 0;
        test::FakeHttpClient client;
        client.on(protocol::blob_url(k_index_url, index.files[0]),
                  [&](const net::Request& request) {
                      if (++requests == 1)
                          test::write_text(filler, std::string(volume.free_bytes() - room, 'x'));
                      return test::file_reply(request, content);
                  });
        hashing::FileHasher hasher(game);
        UpdateProgress progress;
        RepairContext context{.client = client,
                              .manifest = manifest,
                              .game_dir = game,
                              .hasher = hasher,
                              .progress = progress,
                              .options = net::download_client_options(),
                              .retry_delays = k_no_delays};
        TransferTally tally(&progress, 0, std::chrono::steady_clock::now());
        fs::path target = game / c.path;

        auto failed = repair_file(context, index, index.files[0], tally);

        ASSERT_FALSE(failed) << "a file of " << fs::file_size(target)
                             << " bytes was put in place for one of " << content.size();
        const std::string& text = failed.error().message();
        EXPECT_NE(text.find(game.string()), std::string::npos) << text;
        EXPECT_NE(text.find("full or failing"), std::string::npos) << text;
        EXPECT_EQ(requests, 1) << "a local write error was retried as a network failure";
        EXPECT_FALSE(fs::exists(target));
        // What stays of the part is its verified start, which the next run continues.
        std::uint64_t kept = fs::file_size(repair_part_path(target));
        EXPECT_LE(kept, room);
        if (c.chunked) {
            EXPECT_EQ(kept % k_chunk, 0u);
        }

        fs::remove(filler);
        std::uint64_t sent_before = client.bytes_sent();
        auto repaired = repair_file(context, index, index.files[0], tally);
        ASSERT_TRUE(repaired) << repaired.error().message();
        EXPECT_EQ(test::read_text(target), content);
        EXPECT_EQ(client.bytes_sent() - sent_before, content.size() - kept);
        fs::remove(target);
    }
}

// A damaged file larger than the space left on its disk is repaired where it is damaged: the
// repair needs room for what the file grows by, not for a copy of it.
TEST(RepairOnASmallDisk, AFileLargerThanTheFreeSpaceIsRepairedInPlace) {
    test::TempDir dir;
    SmallVolume volume(dir / "volume", 2 * 1024 * 1024);
    if (!volume.mounted())
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (" << volume.error() << ")";
    fs::path game = dir / "volume";
    const std::string content = counting_bytes(20 * k_chunk + 1000); // 1.3 MB
    test::write_text(dir / "source.grf", content);
    auto hashed = hashing::compute_chunked_hash(dir / "source.grf", k_chunk);
    ASSERT_TRUE(hashed) << hashed.error().message();
    protocol::ClientIndex index{.last_id = 1, .chunk_size = k_chunk, .files = {}};
    index.files.push_back(protocol::IndexedFile{.path = "data.grf",
                                                .size = content.size(),
                                                .hash = hashed->hash,
                                                .content = hashed->hash,
                                                .chunks = hashed->chunks});
    protocol::Manifest manifest;
    manifest.client_index = protocol::IndexReference{k_index_url, 0, ""};
    test::FakeHttpClient client;
    client.on(protocol::blob_url(k_index_url, index.files[0]),
              [&](const net::Request& request) { return test::file_reply(request, content); });
    std::string damaged = content;
    damaged[7 * k_chunk + 9] ^= 1;
    test::write_text(game / "data.grf", damaged);
    test::write_text(game / "someone else's.bin", std::string(volume.free_bytes() - k_chunk, 'x'));
    ASSERT_LT(volume.free_bytes(), content.size());
    hashing::FileHasher hasher(game);
    UpdateProgress progress;
    RepairContext context{.client = client,
                          .manifest = manifest,
                          .game_dir = game,
                          .hasher = hasher,
                          .progress = progress,
                          .options = net::download_client_options(),
                          .retry_delays = k_no_delays};

    auto repaired = check_and_repair(context, CheckScope::Everything, &index);

    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->fetched, k_chunk);
    EXPECT_EQ(test::read_text(game / "data.grf"), content);
}

} // namespace
} // namespace qv::update
