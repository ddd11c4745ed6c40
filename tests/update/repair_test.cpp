#include "base/hex.hpp"
#include "hashing/blake3_tree.hpp"
#include "hashing/file_hash.hpp"
#include "support/client_files.hpp"
#include "support/fake_http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/decoded_index.hpp"
#include "update/repair.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <set>

namespace qv::update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_chunk = 64 * 1024;
// A wait of zero keeps the tests with failing servers from sleeping between attempts.
constexpr std::chrono::milliseconds k_no_delays[] = {std::chrono::milliseconds(0)};
const std::string k_index_url = "https://files.test/r/client-index.json";

using test::blake3_of;
using test::pattern;

protocol::IndexedFile indexed(const std::string& path, const std::string& content, bool chunked) {
    return test::indexed(path, content, chunked, k_chunk);
}

class Repair : public ::testing::Test {
protected:
    Repair() {
        m_index.chunk_size = k_chunk;
        m_index.last_id = 7;
        add("data.grf", pattern(5 * k_chunk + 1000, 1), true);
        add("notice.txt", "the notice", false);
        m_manifest.client_index = protocol::IndexReference{k_index_url, 0, ""};
    }

    void add(const std::string& path, const std::string& content, bool chunked) {
        m_contents[path] = content;
        m_index.files.push_back(indexed(path, content, chunked));
        const protocol::IndexedFile& file = m_index.files.back();
        m_client.on(protocol::blob_url(k_index_url, file),
                    [this, content](const net::Request& request) {
                        if (m_ignore_ranges)
                            return test::FakeReply(200, content);
                        return test::file_reply(request, content);
                    });
    }

    void install_all() {
        for (const auto& [path, content] : m_contents)
            test::write_text(m_dir / path, content);
    }

    // Serves the index as the manifest names it.
    void publish_index() {
        std::string text = protocol::encode_client_index(m_index);
        m_manifest.client_index =
            protocol::IndexReference{k_index_url, text.size(), blake3_of(text)};
        m_client.on(k_index_url,
                    [text](const net::Request&) { return test::FakeReply(200, text); });
    }

    RepairContext context() {
        // Built anew on each call from the current members, so mirrors added to the manifest
        // between two repairs count for the second.
        return RepairContext{.client = m_client,
                             .manifest = m_manifest,
                             .game_dir = m_dir.path(),
                             .hasher = m_hasher,
                             .progress = m_progress,
                             .options = net::download_client_options(),
                             .retry_delays = k_no_delays};
    }

    Result<std::uint64_t> repair(const std::string& path) {
        TransferTally tally(&m_progress, 0, std::chrono::steady_clock::now());
        for (const protocol::IndexedFile& file : m_index.files) {
            if (file.path == path)
                return repair_file(context(), m_index, file, tally);
        }
        return fail("no such file");
    }

    std::string on_disk(const std::string& path) { return test::read_text(m_dir / path); }

    test::TempDir m_dir;
    test::FakeHttpClient m_client;
    protocol::ClientIndex m_index;
    protocol::Manifest m_manifest;
    std::map<std::string, std::string> m_contents;
    hashing::FileHasher m_hasher{m_dir.path()};
    UpdateProgress m_progress;
    bool m_ignore_ranges = false;
};

// Each damage costs the chunks it touches: counted as the bytes the server sent.
TEST_F(Repair, FetchesOnlyTheChunksThatDiffer) {
    const std::string& good = m_contents["data.grf"];
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        // Bytes expected from the server, in whole chunks. The file is 328680 bytes long. Cut to 3
        // chunks and 7 bytes it keeps three good chunks, and the 7 bytes do not save the fourth,
        // so 328680 - 196608 = 132072 are fetched. The longer file has all its chunks in place and
        // only needs its tail cut off, so it costs nothing.
        std::uint64_t fetched;
    } cases[] = {
        {"a flipped byte",
         [&](const fs::path& path) {
             std::string bytes = good;
             // Offset 131077 lies in the third chunk, so one changed bit costs 65536 bytes.
             bytes[2 * k_chunk + 5] ^= 0x40;
             test::write_text(path, bytes);
         },
         k_chunk},
        {"two damaged chunks far apart",
         [&](const fs::path& path) {
             std::string bytes = good;
             bytes[10] ^= 1;
             // Hits the first and the fifth chunk; the three intact ones between them must not be
             // fetched along.
             bytes[4 * k_chunk + 10] ^= 1;
             test::write_text(path, bytes);
         },
         2 * k_chunk},
        {"a truncated file",
         [&](const fs::path& path) { test::write_text(path, good.substr(0, 3 * k_chunk + 7)); },
         good.size() - 3 * k_chunk},
        {"a longer file", [&](const fs::path& path) { test::write_text(path, good + "tail"); }, 0},
        {"a missing file", [](const fs::path& path) { fs::remove(path); }, good.size()},
        {"an empty folder in its place",
         [](const fs::path& path) {
             fs::remove(path);
             fs::create_directory(path);
         },
         good.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_all();
        // Takes away a file or a folder alike, so each case starts from an intact file whatever
        // the one before left.
        fs::remove_all(m_dir / "data.grf");
        test::write_text(m_dir / "data.grf", good);
        c.damage(m_dir / "data.grf");
        // The client counts over its whole life, so each case needs the difference.
        std::uint64_t sent_before = m_client.bytes_sent();
        auto fetched = repair("data.grf");
        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(*fetched, c.fetched);
        EXPECT_EQ(m_client.bytes_sent() - sent_before, c.fetched);
        EXPECT_EQ(on_disk("data.grf"), good);
        EXPECT_FALSE(fs::exists(repair_part_path(m_dir / "data.grf")));
    }
}

// The chunks of `bytes` that differ from those of `good` (of its size).
std::uint64_t damaged_chunks(const std::string& bytes, const std::string& good) {
    std::uint64_t damaged = 0;
    for (std::uint64_t at = 0; at < good.size(); at += k_chunk) {
        if (bytes.size() < at ||
            bytes.substr(at, k_chunk).substr(0, good.size() - at) != good.substr(at, k_chunk))
            ++damaged;
    }
    return damaged;
}

// A disk that fails a chunk's write: one that fills up part-way through it, and ones that report
// success but keep other bytes or put them elsewhere. Either way the repair fails with a sentence
// about the disk, no hash is remembered for bytes that were not read back from the disk, and the
// server is not asked again as if the network had failed. A file repaired by a copy (here: one
// of two hard links) stays as it was, and once the disk works the next repair continues from the
// chunks the part holds. A file repaired in place has the chunks written before the fault: it
// holds fewer damaged chunks than before, never more, and the next repair fetches those left.
TEST_F(Repair, ADiskThatFailsAWriteNeverGetsAFilePutInPlace) {
    using WriteChunk =
        std::function<Result<>(platform::File&, std::uint64_t, std::span<const std::byte>)>;
    const std::uint64_t failing_chunk = 3;
    auto on_chunk = [&](auto write) -> WriteChunk {
        return [=](platform::File& part, std::uint64_t offset, std::span<const std::byte> bytes) {
            if (offset != failing_chunk * k_chunk)
                return part.write_at(offset, bytes);
            return write(part, offset, bytes);
        };
    };
    struct Case {
        const char* name;
        WriteChunk write;
        const char* says;
        std::uint64_t part_left; // bytes of the part kept for the next repair (none: no part)
    } cases[] = {
        {"the disk fills up part-way through a chunk",
         on_chunk([](platform::File& part, std::uint64_t offset, std::span<const std::byte> bytes) {
             (void)part.write_at(offset, bytes.first(bytes.size() / 2));
             return Result<>(fail("No space left on device"));
         }),
         "full or failing", failing_chunk * k_chunk},
        {"the disk keeps other bytes than it was given",
         on_chunk([](platform::File& part, std::uint64_t offset, std::span<const std::byte> bytes) {
             std::vector<std::byte> other(bytes.begin(), bytes.end());
             other[7] ^= std::byte{1};
             return part.write_at(offset, other);
         }),
         "is failing", 0},
        {"the disk puts a chunk elsewhere",
         on_chunk([](platform::File& part, std::uint64_t offset, std::span<const std::byte> bytes) {
             return part.write_at(offset + 8 * k_chunk, bytes);
         }),
         "bytes where", 0},
    };
    const std::string& good = m_contents["data.grf"];
    std::string damaged = good;
    damaged[10] ^= 1;                                    // chunk 0: fetched
    damaged[failing_chunk * k_chunk + k_chunk - 3] ^= 1; // fetched, and its write fails
    for (bool in_place : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (in_place ? ", in place" : ", a copy"));
            fs::remove(m_dir / "data.grf");
            fs::remove(m_dir / "backup.grf");
            test::write_text(m_dir / "data.grf", damaged);
            if (!in_place)
                fs::create_hard_link(m_dir / "data.grf", m_dir / "backup.grf");
            fs::remove(repair_part_path(m_dir / "data.grf"));
            std::atomic<int> hashed{0};
            hashing::FileHasher hasher(m_dir.path(), std::nullopt,
                                       [&](const fs::path& path, hashing::HashKind kind) {
                                           ++hashed;
                                           return hashing::compute_hash(path, kind);
                                       });
            RepairContext failing = context();
            failing.write_chunk = c.write;
            TransferTally tally(&m_progress, 0, std::chrono::steady_clock::now());
            std::size_t requests_before = m_client.requests().size();

            auto failed = repair_file(failing, m_index, m_index.files[0], tally);

            ASSERT_FALSE(failed) << "put in place: " << on_disk("data.grf").size() << " bytes";
            const std::string& text = failed.error().message();
            EXPECT_NE(text.find(m_dir.path().string()), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
            EXPECT_EQ(m_client.requests().size() - requests_before, 2u) << "chunk 0, then chunk 3";
            std::string left = on_disk("data.grf");
            if (in_place) {
                EXPECT_EQ(left.substr(0, k_chunk), good.substr(0, k_chunk));
                EXPECT_LT(damaged_chunks(left, good), damaged_chunks(damaged, good));
            } else {
                EXPECT_EQ(left, damaged);
                EXPECT_EQ(on_disk("backup.grf"), damaged);
            }
            // The hasher the repair used answers for the file as it is, by reading it.
            auto hash = m_hasher.hash(m_dir / "data.grf", hashing::HashKind::Plain);
            ASSERT_TRUE(hash) << hash.error().message();
            EXPECT_EQ(*hash, blake3_of(left));
            auto fresh = hasher.hash(m_dir / "data.grf", hashing::HashKind::Plain);
            ASSERT_TRUE(fresh) << fresh.error().message();
            EXPECT_EQ(*fresh, blake3_of(left));
            EXPECT_EQ(hashed, 1);
            fs::path part = repair_part_path(m_dir / "data.grf");
            EXPECT_EQ(fs::exists(part) ? fs::file_size(part) : 0, in_place ? 0 : c.part_left);

            std::uint64_t sent_before = m_client.bytes_sent();
            auto repaired = repair("data.grf");
            ASSERT_TRUE(repaired) << repaired.error().message();
            EXPECT_EQ(on_disk("data.grf"), good);
            EXPECT_EQ(m_client.bytes_sent() - sent_before,
                      in_place          ? damaged_chunks(left, good) * k_chunk
                      : c.part_left > 0 ? k_chunk
                                        : 2 * k_chunk);
        }
    }
}

#ifdef __linux__
// The bytes this process has read ("rchar") or written ("wchar") through system calls so far
// (copies inside the system count as both).
std::uint64_t process_io(const std::string& field) {
    std::string io = test::read_text("/proc/self/io");
    std::size_t at = io.find(field + ": ");
    return std::stoull(io.substr(at + field.size() + 2));
}
#endif

// A large damaged file, checked and repaired: the repair writes the chunks that differ into the
// file itself (the same file, no copy beside it), cuts or extends it to the index's size, reads
// back only the pieces it wrote or whose length changed (the check's pieces stand for the rest),
// and the file is the index's.
TEST_F(Repair, AFileIsRepairedWhereItIsDamaged) {
    protocol::ClientIndex index{
        .last_id = 7, .chunk_size = protocol::k_index_chunk_size, .files = {}};
    const std::uint64_t chunk = protocol::k_index_chunk_size;
    const std::string good = pattern(12 * chunk + 300, 4);
    fs::path path = m_dir / "big.grf";
    test::write_text(path, good);
    auto hashed = hashing::compute_chunked_hash(path, chunk);
    ASSERT_TRUE(hashed);
    index.files.push_back(protocol::IndexedFile{.path = "big.grf",
                                                .size = good.size(),
                                                .hash = hashed->hash,
                                                .content = hashed->hash,
                                                .chunks = hashed->chunks});
    m_client.on(protocol::blob_url(k_index_url, index.files[0]),
                [&](const net::Request& request) { return test::file_reply(request, good); });
    auto flipped = [&](std::string bytes, std::initializer_list<std::uint64_t> offsets) {
        for (std::uint64_t at : offsets)
            bytes[at] ^= 0x10;
        return bytes;
    };
    struct Case {
        const char* name;
        std::string damaged;
        std::vector<std::uint64_t> written; // offset and length of each write
        std::uint64_t read_back;
    };
    const Case cases[] = {
        {"three damaged bytes far apart",
         flipped(good, {5, 6 * chunk + 77, 12 * chunk + 299}),
         {0, chunk, 6 * chunk, chunk, 12 * chunk, 300},
         2 * chunk + 300},
        {"a longer file with a damaged byte",
         flipped(good, {5}) + "tail",
         {0, chunk},
         chunk + 300}, // and the last piece, shorter now
        {"a truncated file",
         good.substr(0, 10 * chunk + 5),
         {10 * chunk, chunk, 11 * chunk, chunk, 12 * chunk, 300},
         2 * chunk + 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(path, c.damaged);
        std::uint64_t inode = platform::stamp_of_file(path)->file_id;
        std::vector<std::uint64_t> written;
        RepairContext counting = context();
        counting.write_chunk = [&](platform::File& file, std::uint64_t offset,
                                   std::span<const std::byte> bytes) {
            written.push_back(offset);
            written.push_back(bytes.size());
            return file.write_at(offset, bytes);
        };
        test::LogCapture capture;
#ifdef __linux__
        std::uint64_t read_before = process_io("rchar");
        std::uint64_t written_before = process_io("wchar");
#endif

        auto checked = check_and_repair(counting, CheckScope::Everything, &index);

#ifdef __linux__
        // One pass of the check, the pieces read back, and no more; the chunks written, and
        // little more (the kept index, the log).
        EXPECT_LT(process_io("rchar") - read_before, good.size() + 3 * chunk);
        EXPECT_LT(process_io("wchar") - written_before, 3 * chunk + 64 * 1024);
#endif
        ASSERT_TRUE(checked) << checked.error().message();
        EXPECT_EQ(checked->repaired, 1u);
        std::uint64_t fetched = 0;
        for (std::size_t i = 1; i < c.written.size(); i += 2)
            fetched += c.written[i];
        EXPECT_EQ(checked->fetched, fetched);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(on_disk("big.grf"), good);
        EXPECT_EQ(platform::stamp_of_file(path)->file_id, inode) << "the file was replaced";
        EXPECT_FALSE(fs::exists(repair_part_path(path)));
        EXPECT_TRUE(capture.contains(
            fmt::format("Repaired big.grf in place: {} bytes written, {} bytes read back", fetched,
                        c.read_back)));
        // Remembered as it is now: the final check reads nothing.
        EXPECT_EQ(m_hasher.remembered_pieces(path, *platform::stamp_of_file(path)).size(), 13u);
    }
}

TEST_F(Repair, AServerThatIgnoresRangesSendsTheBlobAndTheRepairStillHolds) {
    m_ignore_ranges = true;
    std::string bytes = m_contents["data.grf"];
    // The damage is in the fourth chunk, so in a reply with the whole blob three good chunks
    // arrive ahead of the one wanted.
    bytes[3 * k_chunk] ^= 1;
    test::write_text(m_dir / "data.grf", bytes);
    auto fetched = repair("data.grf");
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(*fetched, k_chunk); // the chunk taken; the rest passed over or left unread
    EXPECT_EQ(on_disk("data.grf"), m_contents["data.grf"]);
}

// Ten damaged chunks far apart, from a server that answers every range with the whole blob: one
// answer serves them all, not one answer per damaged range.
TEST_F(Repair, AServerThatIgnoresRangesIsAskedOnceForAllTheDamage) {
    const std::string good = pattern(20 * k_chunk + 500, 5);
    add("twenty.grf", good, true);
    m_ignore_ranges = true;
    std::string damaged = good;
    for (std::uint64_t chunk = 1; chunk < 20; chunk += 2)
        damaged[chunk * k_chunk + 7] ^= 1;
    test::write_text(m_dir / "twenty.grf", damaged);
    auto fetched = repair("twenty.grf");
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(on_disk("twenty.grf"), good);
    EXPECT_EQ(m_client.requests().size(), 1u);
    // The answer is read up to the end of the last damaged chunk, and no further.
    EXPECT_EQ(m_client.bytes_sent(), 20 * k_chunk);
    EXPECT_EQ(*fetched, 19 * k_chunk);
}

// A server that sends at a crawl, with a mirror behind it: once it falls under the minimum rate,
// the chunks it brought are kept, the mirror sends the rest, and the server is noted as failed.
TEST_F(Repair, AServerUnderTheMinimumRateGivesWayToTheMirror) {
    m_manifest.mirrors = {
        protocol::MirrorRule{"https://files.test/r/", {"https://mirror.test/r/"}}};
    const protocol::IndexedFile& file = m_index.files[0];
    const std::string& good = m_contents[file.path];
    m_client.on(protocol::blob_url(k_index_url, file), [good](const net::Request& request) {
        test::FakeReply crawling = test::file_reply(request, good);
        crawling.pace = 80000; // bytes per second: two chunks and some in one window
        return crawling;
    });
    std::vector<std::string> mirror_ranges;
    m_client.on("https://mirror.test/r/" + protocol::blob_name(file),
                [&](const net::Request& request) {
                    mirror_ranges.push_back(test::header_value(request, "Range"));
                    return test::file_reply(request, good);
                });
    RepairContext scaled = context();
    scaled.options.fallback = net::FallbackLimits{
        .after = std::chrono::seconds(4),
        .minimum_rate = {.bytes_per_second = 100000, .window = std::chrono::seconds(2)}};
    FailedServers failed;
    TransferTally tally(&m_progress, 0, std::chrono::steady_clock::now());
    auto repaired = repair_file(scaled, m_index, file, tally, &failed);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(on_disk(file.path), good);
    EXPECT_EQ(mirror_ranges,
              (std::vector<std::string>{fmt::format("bytes={}-{}", 2 * k_chunk, good.size() - 1)}));
    const std::vector<std::string> servers{"https://files.test/x", "https://mirror.test/x"};
    EXPECT_EQ(failed.ordered(servers), (std::vector<std::string>{servers[1], servers[0]}));
}

// A check keeps to the run's list of failed servers: a server that failed the index fetch is
// asked last for the files, and what the check learns stays in the run's list.
TEST_F(Repair, TheIndexFetchAndTheRepairsShareTheRunsFailedServers) {
    install_all();
    publish_index();
    m_manifest.mirrors = {
        protocol::MirrorRule{"https://files.test/r/", {"https://mirror.test/r/"}}};
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash};
    std::string index_text = protocol::encode_client_index(m_index);
    m_client.on(k_index_url, [](const net::Request&) { return test::FakeReply(503, "busy"); });
    m_client.on("https://mirror.test/r/client-index.json",
                [index_text](const net::Request&) { return test::FakeReply(200, index_text); });
    const protocol::IndexedFile& file = m_index.files[0];
    m_client.on("https://mirror.test/r/" + protocol::blob_name(file),
                [good = m_contents[file.path]](const net::Request& request) {
                    return test::file_reply(request, good);
                });
    std::string damaged = m_contents[file.path];
    damaged[3] ^= 1;
    test::write_text(m_dir / file.path, damaged);
    FailedServers failed;
    RepairContext run = context();
    run.failed_servers = &failed;
    auto repaired = check_and_repair(run, CheckScope::Vouched);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(on_disk(file.path), m_contents[file.path]);
    for (const net::Request& request : m_client.requests())
        EXPECT_NE(request.url, protocol::blob_url(k_index_url, file))
            << "asked the failed server first";
    const std::vector<std::string> servers{"https://files.test/x", "https://mirror.test/x"};
    EXPECT_EQ(failed.ordered(servers), (std::vector<std::string>{servers[1], servers[0]}));
}

// The wait before the servers are asked again ends when the player stops the repair.
TEST_F(Repair, AStoppedRepairDoesNotWaitOutItsRetries) {
    std::string damaged = m_contents["data.grf"];
    damaged[0] ^= 1;
    test::write_text(m_dir / "data.grf", damaged);
    m_client.on(protocol::blob_url(k_index_url, m_index.files[0]), [](const net::Request&) {
        return test::FakeReply::failure(net::HttpError::Kind::Connect, "refused");
    });
    std::atomic<bool> stopped{true};
    RepairContext stopping = context();
    stopping.options.cancel = &stopped;
    const std::chrono::milliseconds long_delays[] = {std::chrono::seconds(2)};
    stopping.retry_delays = long_delays;
    TransferTally tally(&m_progress, 0, std::chrono::steady_clock::now());
    auto result = repair_file(stopping, m_index, m_index.files[0], tally);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), net::k_cancelled_text);
    EXPECT_EQ(on_disk("data.grf"), damaged);
}

TEST_F(Repair, AFileWithoutChunksComesWhole) {
    test::write_text(m_dir / "notice.txt", "the notiCe");
    auto fetched = repair("notice.txt");
    ASSERT_TRUE(fetched) << fetched.error().message();
    // One changed letter costs all 10 bytes, as there are no chunk values to tell which part is
    // intact.
    EXPECT_EQ(*fetched, m_contents["notice.txt"].size());
    EXPECT_EQ(on_disk("notice.txt"), "the notice");
}

// A server with other bytes under the blob's name is caught chunk by chunk: the damaged file
// stays as it was, nothing half-written takes its place, and the mirror behind it is used.
TEST_F(Repair, WrongBytesFromAServerNeverReplaceTheFile) {
    std::string damaged = m_contents["data.grf"];
    damaged[k_chunk + 1] ^= 1;
    test::write_text(m_dir / "data.grf", damaged);
    std::string liar = pattern(m_contents["data.grf"].size(), 99);
    m_client.on(protocol::blob_url(k_index_url, m_index.files[0]),
                [liar](const net::Request& request) { return test::file_reply(request, liar); });
    auto failed = repair("data.grf");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("data.grf"), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(on_disk("data.grf"), damaged);

    m_manifest.mirrors = {
        protocol::MirrorRule{"https://files.test/r/", {"https://mirror.test/r/"}}};
    std::string good = m_contents["data.grf"];
    m_client.on("https://mirror.test/r/" + protocol::blob_name(m_index.files[0]),
                [good](const net::Request& request) { return test::file_reply(request, good); });
    auto repaired = repair("data.grf");
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(on_disk("data.grf"), good);
}

// A server that failed the fetch of one file is asked last for the next ones, so that a dead
// server costs a repair of many files one wait, not one per file.
TEST_F(Repair, AServerThatFailedIsAskedLastForTheNextFiles) {
    m_manifest.mirrors = {
        protocol::MirrorRule{"https://files.test/r/", {"https://mirror.test/r/"}}};
    std::atomic<int> asked_dead{0};
    for (const protocol::IndexedFile& file : m_index.files) {
        m_client.on(protocol::blob_url(k_index_url, file), [&](const net::Request&) {
            ++asked_dead;
            return test::FakeReply::failure(net::HttpError::Kind::Connect, "refused");
        });
        m_client.on("https://mirror.test/r/" + protocol::blob_name(file),
                    [content = m_contents[file.path]](const net::Request& request) {
                        return test::file_reply(request, content);
                    });
    }
    FailedServers failed;
    TransferTally tally(&m_progress, 0, std::chrono::steady_clock::now());
    for (const protocol::IndexedFile& file : m_index.files) {
        auto repaired = repair_file(context(), m_index, file, tally, &failed);
        ASSERT_TRUE(repaired) << file.path << ": " << repaired.error().message();
        EXPECT_EQ(on_disk(file.path), m_contents[file.path]);
    }
    EXPECT_EQ(asked_dead, 1);
}

// A stopped repair's verified chunks are kept: the next one fetches only what is still missing.
TEST_F(Repair, AStoppedRepairIsContinuedWithoutFetchingAgain) {
    const std::string& good = m_contents["data.grf"];
    std::string part = good.substr(0, 3 * k_chunk + 100);
    // The fourth chunk of the part is both cut short and wrong. The three before it match their
    // values, so only the remaining 132072 bytes are fetched.
    part[3 * k_chunk + 50] ^= 1; // the chunk it was writing when it stopped: not kept
    test::write_text(repair_part_path(m_dir / "data.grf"), part);
    std::uint64_t sent_before = m_client.bytes_sent();
    auto fetched = repair("data.grf"); // nothing at the file's place
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(m_client.bytes_sent() - sent_before, good.size() - 3 * k_chunk);
    EXPECT_EQ(on_disk("data.grf"), good);
}

TEST_F(Repair, AFolderThatHoldsSomethingIsLeftAndNamed) {
    fs::create_directories(m_dir / "data.grf");
    // An empty folder in the file's place may be removed, as an earlier test shows; one with
    // content may not, so the repair gives up and its message says why.
    test::write_text(m_dir / "data.grf" / "mine.txt", "the player's");
    auto failed = repair("data.grf");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("folder"), std::string::npos)
        << failed.error().message();
    EXPECT_EQ(on_disk("data.grf/mine.txt"), "the player's");
}

// Every run checks the vouched files; a healthy installation costs no request at all.
TEST_F(Repair, TheVouchedCheckRepairsFromTheIndexAndFetchesItOnlyWhenNeeded) {
    install_all();
    publish_index();
    // Listing a file's hash in the manifest is what makes it vouched. The screenshot is in neither
    // the manifest nor the index and has to survive the repair below.
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash};
    m_manifest.file_hashes["notice.txt"] = {m_index.files[1].hash};
    test::write_text(m_dir / "screenshot.png", "mine");
    auto healthy = check_and_repair(context(), CheckScope::Vouched);
    ASSERT_TRUE(healthy) << healthy.error().message();
    EXPECT_EQ(healthy->repaired, 0u);
    EXPECT_TRUE(m_client.requests().empty());

    fs::remove(m_dir / "notice.txt");
    std::string damaged = m_contents["data.grf"];
    damaged[0] ^= 1;
    test::write_text(m_dir / "data.grf", damaged);
    hashing::FileHasher fresh(m_dir.path()); // this run's own: the files changed since
    auto repaired = check_and_repair(RepairContext{.client = m_client,
                                                   .manifest = m_manifest,
                                                   .game_dir = m_dir.path(),
                                                   .hasher = fresh,
                                                   .progress = m_progress,
                                                   .options = net::download_client_options(),
                                                   .retry_delays = k_no_delays},
                                     CheckScope::Vouched);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->repaired, 2u);
    // One damaged chunk and the whole small file: 65536 + 10 = 65546 bytes. The index itself is
    // not part of this count.
    EXPECT_EQ(repaired->fetched, k_chunk + m_contents["notice.txt"].size());
    EXPECT_EQ(on_disk("data.grf"), m_contents["data.grf"]);
    EXPECT_EQ(on_disk("notice.txt"), "the notice");
    EXPECT_EQ(on_disk("screenshot.png"), "mine");
}

// A normal start with the index of the installed release checks every file the index lists, not
// only the vouched ones: a deleted DLL, a damaged song come back. Once the hash cache knows the
// files, a start with nothing changed reads none of them (a stat each), and the index is fetched
// once, then read from the game folder while the manifest names the same one. With the index of
// another release than the installed one, only the vouched files are checked.
TEST_F(Repair, TheVouchedCheckRestoresEveryFileOfTheInstalledRelease) {
    add("game.dll", pattern(3000, 2), false);
    add("bgm/01.mp3", pattern(2 * k_chunk + 10, 3), true);
    install_all();
    publish_index();
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash}; // the rest is not vouched
    test::write_text(m_dir / "mods/mine.txt", "mine");
    const hashing::CacheKey key = hashing::derive_cache_key("material");
    std::atomic<int> reads{0};
    auto start = [&](std::optional<std::uint32_t> installed_id) {
        // Later than the files' times by more than the cache's slack: its entries are trusted.
        hashing::FileHasher hasher(
            m_dir.path(), key,
            [&](const fs::path& path, hashing::HashKind kind) {
                ++reads;
                return hashing::compute_hash(path, kind);
            },
            [] { return hashing::now_ns() + 10'000'000'000; });
        auto checked = check_and_repair(RepairContext{.client = m_client,
                                                      .manifest = m_manifest,
                                                      .game_dir = m_dir.path(),
                                                      .hasher = hasher,
                                                      .progress = m_progress,
                                                      .options = net::download_client_options(),
                                                      .retry_delays = k_no_delays,
                                                      .installed_id = installed_id},
                                        CheckScope::Vouched);
        EXPECT_TRUE(hasher.save());
        return checked;
    };
    auto index_fetches = [&] {
        return std::ranges::count_if(m_client.requests(), [](const net::Request& request) {
            return request.url == k_index_url;
        });
    };

    auto first = start(m_index.last_id);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->checked, 4u);
    EXPECT_EQ(first->repaired, 0u);
    EXPECT_EQ(index_fetches(), 1);
    reads = 0;
    auto unchanged = start(m_index.last_id);
    ASSERT_TRUE(unchanged) << unchanged.error().message();
    EXPECT_EQ(unchanged->checked, 4u);
    EXPECT_EQ(reads, 0) << "a file the cache knows unchanged was read again";
    EXPECT_EQ(index_fetches(), 1) << "the kept index was fetched again";

    fs::remove(m_dir / "game.dll");
    std::string song = m_contents["bgm/01.mp3"];
    song[k_chunk + 3] ^= 1;
    test::write_text(m_dir / "bgm/01.mp3", song);
    auto other_release = start(m_index.last_id + 1);
    ASSERT_TRUE(other_release) << other_release.error().message();
    EXPECT_EQ(other_release->repaired, 0u);
    EXPECT_FALSE(fs::exists(m_dir / "game.dll"));

    std::uint64_t sent_before = m_client.bytes_sent();
    auto repaired = start(m_index.last_id);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->repaired, 2u);
    EXPECT_EQ(m_client.bytes_sent() - sent_before, m_contents["game.dll"].size() + k_chunk);
    for (const std::string path : {"data.grf", "notice.txt", "game.dll", "bgm/01.mp3"})
        EXPECT_EQ(on_disk(path), m_contents[path]) << path;
    EXPECT_EQ(on_disk("mods/mine.txt"), "mine");
    EXPECT_EQ(index_fetches(), 1);
}

// With the hash cache's key, the index's decoded form is kept beside its text and read in its
// place: a start finds the index without its text. A decoded form whose bytes changed, its stamp
// put back as it was, stands for nothing: the index is fetched again and its form written anew.
TEST_F(Repair, TheDecodedIndexIsReadInPlaceOfTheTextWhileItsCodeHolds) {
    add("game.dll", pattern(3000, 2), false);
    install_all();
    publish_index();
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash};
    const hashing::CacheKey key = hashing::derive_cache_key("material");
    auto start = [&] {
        hashing::FileHasher hasher(m_dir.path(), key);
        return check_and_repair(RepairContext{.client = m_client,
                                              .manifest = m_manifest,
                                              .game_dir = m_dir.path(),
                                              .hasher = hasher,
                                              .progress = m_progress,
                                              .options = net::download_client_options(),
                                              .retry_delays = k_no_delays,
                                              .installed_id = m_index.last_id},
                                CheckScope::Vouched);
    };
    auto index_fetches = [&] {
        return std::ranges::count_if(m_client.requests(), [](const net::Request& request) {
            return request.url == k_index_url;
        });
    };
    const fs::path decoded = m_dir / k_decoded_index_file_name;

    ASSERT_TRUE(start());
    ASSERT_TRUE(fs::exists(decoded));
    const std::string written = on_disk(k_decoded_index_file_name);
    fs::remove(m_dir / protocol::k_kept_index_file_name);
    fs::remove(m_dir / "game.dll");
    auto without_text = start();
    ASSERT_TRUE(without_text) << without_text.error().message();
    EXPECT_EQ(without_text->repaired, 1u) << "the decoded index did not list game.dll";
    EXPECT_EQ(index_fetches(), 1) << "the decoded index was not read";

    std::string changed = written;
    changed[changed.size() / 2] ^= 1;
    fs::file_time_type stamp = fs::last_write_time(decoded);
    test::write_text(decoded, changed);
    fs::last_write_time(decoded, stamp);
    auto refused = start();
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(index_fetches(), 2) << "a changed decoded index was taken";
    EXPECT_EQ(on_disk(k_decoded_index_file_name), written);
}

// A repair keeps a replaced file's old bytes under a second name until the program ends. A run
// that ended before (killed, a power cut) leaves them, vouched file or not: the next start
// removes them for every file of the index, and only them.
TEST_F(Repair, OldBytesARunLeftBehindGoOnTheNextStart) {
    install_all();
    publish_index();
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash}; // notice.txt is not vouched
    test::write_text(m_dir / "notice.txt", "the notiCe");
    test::write_text(m_dir / "mine.txt.repair-old", "the player's");
    test::TempDir killed; // the folder as a run that ended before its removals leaves it
    {
        platform::DeferredRemovals removals;
        RepairContext repairing = context();
        repairing.removals = &removals;
        auto repaired = check_and_repair(repairing, CheckScope::Everything);
        ASSERT_TRUE(repaired) << repaired.error().message();
        EXPECT_EQ(repaired->repaired, 1u);
        ASSERT_TRUE(fs::exists(m_dir / "notice.txt.repair-old"));
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(m_dir.path())) {
            fs::path copy = killed / fs::relative(entry.path(), m_dir.path());
            if (entry.is_directory())
                fs::create_directories(copy);
            else
                fs::copy_file(entry.path(), copy);
        }
    }
    // A run that ends removes the old bytes and the marker.
    EXPECT_FALSE(fs::exists(m_dir / "notice.txt.repair-old"));
    EXPECT_FALSE(has_replaced_marker(m_dir.path()));

    fs::remove(killed / protocol::k_kept_index_file_name); // the index is fetched, and only it
    std::size_t requests_before = m_client.requests().size();
    hashing::FileHasher hasher(killed.path());
    auto started = check_and_repair(RepairContext{.client = m_client,
                                                  .manifest = m_manifest,
                                                  .game_dir = killed.path(),
                                                  .hasher = hasher,
                                                  .progress = m_progress,
                                                  .options = net::download_client_options(),
                                                  .retry_delays = k_no_delays},
                                    CheckScope::Vouched);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_FALSE(fs::exists(killed / "notice.txt.repair-old"));
    EXPECT_FALSE(has_replaced_marker(killed.path()));
    EXPECT_EQ(test::read_text(killed / "notice.txt"), "the notice");
    EXPECT_EQ(test::read_text(killed / "mine.txt.repair-old"), "the player's");
    EXPECT_EQ(m_client.requests().size() - requests_before, 1u); // the index, nothing more
}

// Without the index the old bytes wait, and the run goes on; once a repair has fetched the
// index, they go before the marker is handed on.
TEST_F(Repair, OldBytesWaitForTheIndexWithoutFailingTheRun) {
    install_all();
    publish_index();
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash};
    test::write_text(m_dir / "notice.txt.repair-old", "old bytes");
    test::write_text(m_dir / k_replaced_marker_name, "");
    std::string text = protocol::encode_client_index(m_index);
    int asked = 0;
    m_client.on(k_index_url, [&](const net::Request&) {
        return ++asked == 1 ? test::FakeReply(503) : test::FakeReply(200, text);
    });
    std::string damaged = m_contents["data.grf"];
    damaged[0] ^= 1;
    test::write_text(m_dir / "data.grf", damaged);
    platform::DeferredRemovals removals;
    RepairContext repairing = context();
    repairing.removals = &removals;
    auto repaired = check_and_repair(repairing, CheckScope::Vouched);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(fs::exists(m_dir / "notice.txt.repair-old"));
    EXPECT_EQ(on_disk("data.grf"), m_contents["data.grf"]);

    removals.run();
    EXPECT_FALSE(has_replaced_marker(m_dir.path()));
    EXPECT_FALSE(fs::exists(m_dir / "data.grf.repair-old"));
}

// A vouched file whose bytes cannot be read (a bad sector) is damaged: repaired from the index
// where it has the file, named as damaged where it has not, never the end of the check.
TEST_F(Repair, AVouchedFileThatCannotBeReadIsRepaired) {
    install_all();
    publish_index();
    m_manifest.file_hashes["data.grf"] = {m_index.files[0].hash};
    m_manifest.file_hashes["other.grf"] = {blake3_of("other")};
    test::write_text(m_dir / "other.grf", "other");
    std::string damaged = m_contents["data.grf"];
    damaged[3 * k_chunk] ^= 1;
    test::write_text(m_dir / "data.grf", damaged);
    struct Case {
        const char* unreadable;
        bool repaired;
    };
    for (const Case& c : {Case{"data.grf", true}, Case{"other.grf", false}}) {
        SCOPED_TRACE(c.unreadable);
        hashing::FileHasher hasher(
            m_dir.path(), std::nullopt, [&](const fs::path& path, hashing::HashKind kind) {
                if (path.filename() == c.unreadable)
                    return Result<std::string>(fail("Input/output error (reading from byte 0)"));
                return hashing::compute_hash(path, kind);
            });
        RepairContext repair_context{.client = m_client,
                                     .manifest = m_manifest,
                                     .game_dir = m_dir.path(),
                                     .hasher = hasher,
                                     .progress = m_progress,
                                     .options = net::download_client_options(),
                                     .retry_delays = k_no_delays};
        std::string damage =
            fmt::format("{} is damaged (cannot be read: Input/output error (reading from byte 0))",
                        c.unreadable);
        test::LogCapture capture;
        auto checked = check_and_repair(repair_context, CheckScope::Vouched);
        if (c.repaired) {
            ASSERT_TRUE(checked) << checked.error().message();
            EXPECT_EQ(checked->repaired, 1u);
            EXPECT_EQ(on_disk("data.grf"), m_contents["data.grf"]);
            EXPECT_TRUE(capture.contains(damage + "; repairing it"));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), damage);
        }
    }
}

TEST_F(Repair, AVouchedFileTheIndexLacksFailsAsTheFinalCheckDoes) {
    install_all();
    publish_index();
    // The manifest vouches for this file but the index has no entry for it, so there is nothing to
    // repair it from, and the mismatch has to be reported as an error.
    m_manifest.file_hashes["other.grf"] = {blake3_of("x")};
    test::write_text(m_dir / "other.grf", "y");
    auto failed = check_and_repair(context(), CheckScope::Vouched);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("File hash mismatch for other.grf!"), std::string::npos)
        << failed.error().message();
}

TEST_F(Repair, CheckingEverythingHashesAfreshAndLeavesOtherFilesAlone) {
    install_all();
    publish_index();
    test::write_text(m_dir / "mods/mine.txt", "mine");
    test::write_text(repair_part_path(m_dir / "data.grf"), "a stopped repair's part");
    auto healthy = check_and_repair(context(), CheckScope::Everything);
    ASSERT_TRUE(healthy) << healthy.error().message();
    // Counts the files of the index: the one under mods is not among them.
    EXPECT_EQ(healthy->checked, 2u);
    EXPECT_EQ(healthy->repaired, 0u);
    EXPECT_EQ(m_client.requests().size(), 1u);                      // the index alone
    EXPECT_FALSE(fs::exists(repair_part_path(m_dir / "data.grf"))); // of an intact file: gone

    // The new text has the same length as the old and is written right after the file was checked,
    // so only reading the content again shows the change.
    test::write_text(m_dir / "notice.txt", "the notiCe"); // the cache would not see it
    auto repaired = check_and_repair(context(), CheckScope::Everything);
    ASSERT_TRUE(repaired) << repaired.error().message();
    EXPECT_EQ(repaired->repaired, 1u);
    EXPECT_EQ(on_disk("notice.txt"), "the notice");
    EXPECT_EQ(on_disk("mods/mine.txt"), "mine");
}

// An index that ends before the installation's saved id (a stale cache, a replay) is older than
// the files: neither check changes anything from it; the check of the vouched files then fails on
// the damaged one as it does without an index, and /repair's fails on nothing. One that reaches
// the saved id repairs as usual.
TEST_F(Repair, AnIndexOlderThanTheInstallationRepairsNothing) {
    const std::string behind = "The client index ends at patch ID 7, below the 8 this "
                               "installation has applied: it is older than the installation (a "
                               "stale or replayed copy), so no file is checked against it or "
                               "repaired from it";
    struct Case {
        CheckScope scope;
        std::uint32_t installed_id;
        bool repairs;
        bool fails;
    };
    for (const Case& c :
         {Case{CheckScope::Vouched, 8, false, true}, Case{CheckScope::Everything, 8, false, false},
          Case{CheckScope::Vouched, 7, true, false},
          Case{CheckScope::Everything, 7, true, false}}) {
        SCOPED_TRACE(testing::Message() << (c.scope == CheckScope::Vouched ? "vouched" : "all")
                                        << ", saved id " << c.installed_id);
        install_all();
        publish_index();
        m_manifest.file_hashes["notice.txt"] = {m_index.files[1].hash};
        test::write_text(m_dir / "notice.txt", "a newer notice");
        hashing::FileHasher fresh(m_dir.path());
        RepairContext check{.client = m_client,
                            .manifest = m_manifest,
                            .game_dir = m_dir.path(),
                            .hasher = fresh,
                            .progress = m_progress,
                            .options = net::download_client_options(),
                            .retry_delays = k_no_delays,
                            .installed_id = c.installed_id};
        test::LogCapture capture;
        auto outcome = check_and_repair(check, c.scope);
        EXPECT_EQ(on_disk("notice.txt"), c.repairs ? "the notice" : "a newer notice");
        EXPECT_EQ(capture.contains(behind), !c.repairs);
        if (c.fails) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().message(),
                      fmt::format("File hash mismatch for notice.txt!\nExpected one of: [\"{}\"]\n"
                                  "Got: {}",
                                  m_index.files[1].hash,
                                  *hashing::compute_file_hash(m_dir / "notice.txt")));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->repaired, c.repairs ? 1u : 0u);
    }
}

// Every file below a folder, name by name, with its content.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& item : fs::recursive_directory_iterator(folder))
        contents[item.path().lexically_relative(folder).generic_string()] =
            item.is_regular_file() ? test::read_text(item.path()) : "(folder)";
    return contents;
}

// A folder of the game folder that is a link to the player's files elsewhere: a repair or an
// install from the client index writes and deletes nothing there (no part, no second name of the
// replaced file, nothing left to remove at exit, no stale leftover removed) and fails naming the
// link and the file. An intact file there is read through the link and passes.
TEST_F(Repair, NothingIsWrittenOrDeletedThroughAFolderLink) {
    test::TempDir outside;
    std::error_code code;
    fs::create_directory_symlink(outside.path(), m_dir / "BGM", code);
    if (code)
        GTEST_SKIP() << "no folder links here: " << code.message();
    test::write_text(m_dir / "data.grf", m_contents["data.grf"]);
    test::write_text(m_dir / "notice.txt", m_contents["notice.txt"]);
    std::string theme = pattern(2 * k_chunk + 10, 3);
    add("BGM/theme.ogg", theme, true);
    add("BGM/intro.txt", "the intro", false);
    publish_index();
    std::string damaged = theme;
    damaged[k_chunk] ^= 1;
    auto player_files = [&] {
        for (const auto& item : fs::directory_iterator(outside.path()))
            fs::remove_all(item.path());
        test::write_text(outside / "theme.ogg", damaged);
        test::write_text(outside / "intro.txt", "the intro");
        test::write_text(outside / "intro.txt.repair-part", "the player's file of that name");
        test::write_text(outside / "intro.txt.repair-old", "the player's file of that name");
        return folder_contents(outside.path());
    };
    const std::string refused = (m_dir / "BGM").string() +
                                " is a link to another folder (a symbolic link or junction): "
                                "nothing is written or deleted through it, so " +
                                (m_dir / "BGM" / "theme.ogg").string() + " was left as it is.";
    platform::DeferredRemovals at_exit;
    auto with_removals = [&] {
        RepairContext repair = context();
        repair.removals = &at_exit;
        return repair;
    };
    m_manifest.file_hashes["BGM/theme.ogg"] = {blake3_of(theme)};
    m_manifest.file_hashes["BGM/intro.txt"] = {blake3_of("the intro")};

    struct Case {
        const char* name;
        std::function<Result<std::uint64_t>()> run;
    } cases[] = {
        {"a repair of the file", [&] { return repair("BGM/theme.ogg"); }},
        {"a repair at exit",
         [&]() -> Result<std::uint64_t> {
             TransferTally tally(&m_progress, 0, std::chrono::steady_clock::now());
             return repair_file(with_removals(), m_index, m_index.files[2], tally);
         }},
        {"an install",
         [&]() -> Result<std::uint64_t> {
             RepairContext install = with_removals();
             install.installing = true;
             QV_TRY_ASSIGN(CheckOutcome outcome, check_and_repair(install, CheckScope::Everything));
             return outcome.repaired;
         }},
        {"the check of the vouched files",
         [&]() -> Result<std::uint64_t> {
             QV_TRY_ASSIGN(CheckOutcome outcome,
                           check_and_repair(with_removals(), CheckScope::Vouched));
             return outcome.repaired;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<std::string, std::string> before = player_files();
        auto result = c.run();
        at_exit.run();
        EXPECT_EQ(folder_contents(outside.path()), before);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with(refused)) << result.error().message();
    }

    player_files();
    test::write_text(outside / "theme.ogg", theme);
    const std::map<std::string, std::string> intact = folder_contents(outside.path());
    auto checked = check_and_repair(with_removals(), CheckScope::Everything);
    at_exit.run();
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->checked, 4u);
    EXPECT_EQ(checked->repaired, 0u);
    EXPECT_EQ(folder_contents(outside.path()), intact);
}

TEST_F(Repair, AnIndexThatIsNotTheOneTheManifestNamesIsRefused) {
    publish_index();
    // The server still sends the index as published; only the manifest's hash differs. The content
    // must then be refused although the request itself succeeds.
    m_manifest.client_index->hash = blake3_of("another");
    auto refused = fetch_client_index(m_client, m_manifest);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(k_index_url), std::string::npos)
        << refused.error().message();
}

} // namespace
} // namespace qv::update
