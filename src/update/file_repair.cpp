#include "update/file_repair.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_pool.hpp"
#include "hashing/blake3_tree.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <memory>

namespace qv::update {

namespace {

namespace fs = std::filesystem;

// Fetched chunks waiting to be checked and written, at most (a few MiB of memory).
constexpr std::size_t k_chunks_in_flight = 8;
// Old bytes are copied in pieces of this size, the flush of each started behind it.
constexpr std::uint64_t k_copy_piece = 64 * 1024 * 1024;

std::span<const std::uint8_t> as_u8(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// A folder standing where the game needs a file goes when it is empty; anything else at the
// name is the player's, and stays.
Result<> clear_place(const fs::path& target) {
    std::error_code code;
    auto status = fs::symlink_status(target, code);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::regular)
        return {};
    if (status.type() == fs::file_type::directory && fs::is_empty(target, code) &&
        fs::remove(target, code))
        return {};
    return fail("{} is {} where the game needs a file; move it away and start again",
                path_text(target),
                status.type() == fs::file_type::directory ? "a folder that is not empty"
                                                          : "something other than a file");
}

// The file that stands where a repair writes: the chunks of it that match the index are copied
// into the part by the system.
struct OldFile {
    platform::File file;
    std::uint64_t size = 0;
};

std::optional<OldFile> open_old(const fs::path& target) {
    if (!is_plain_file(target))
        return std::nullopt;
    auto file = platform::File::open_read(target);
    if (!file)
        return std::nullopt;
    auto size = file->size();
    if (!size)
        return std::nullopt;
    return OldFile{.file = std::move(*file), .size = *size};
}

// The name a replaced file keeps until it is removed at exit.
fs::path replaced_path(const fs::path& target) {
    fs::path replaced = target;
    replaced += ".repair-old";
    return replaced;
}

// A repaired copy under its part name: the bytes fetched for it, and its hash as read back from
// the disk.
struct RepairedCopy {
    std::uint64_t fetched = 0;
    std::string content;
};

// The part as the disk holds it is what goes in place: its size and its hash, read back, must be
// the index's. A part that is not is removed.
Result<std::string> check_part(const fs::path& part, const protocol::IndexedFile& file) {
    std::error_code code;
    std::uint64_t size = fs::file_size(part, code);
    if (code)
        return fail("Failed to read back the repaired copy {}: {}", path_text(part),
                    platform::error_text(code));
    std::optional<std::string> hash;
    if (size == file.size) {
        auto read = hashing::compute_file_hash(part);
        if (!read)
            return fail_wrapping(read.error(), fmt::format("Failed to read back the repaired copy "
                                                           "{}: {}",
                                                           path_text(part), read.error()));
        hash = *read;
    }
    if (hash == file.content)
        return *hash;
    fs::remove(part, code);
    std::string found = hash ? std::string("other bytes than were written to it")
                             : fmt::format("{} bytes where {} were written", size, file.size);
    return fail("The repaired copy of {} read back from the disk holds {}: the disk that holds {} "
                "is failing; nothing was replaced",
                file.path, found, path_text(part.parent_path()));
}

// Repairs one file. Given the damaged file opened to be written in place, only the chunks that
// differ from the index are written into it, each at its offset: the file is already wrong, and a
// good chunk where a bad one was cannot make it worse (a power cut leaves fewer damaged chunks,
// which the next check finds). Otherwise it builds the repaired copy under its part name, chunk by
// chunk from the start, the chunks the old file holds copied from it by the system. Each chunk's
// value in BLAKE3's tree is checked against the index before it is written; the result is read
// back from the disk (in place: the pieces written) before it counts as repaired.
class FileRepair {
public:
    FileRepair(const RepairContext& context, const protocol::IndexedFile& file,
               std::uint64_t chunk_size, std::vector<std::string> sources, TransferTally& tally,
               fs::path target, FailedServers* failed,
               std::optional<platform::File> in_place = std::nullopt)
        : m_context(context), m_file(file), m_chunk_size(chunk_size), m_sources(std::move(sources)),
          m_failed(failed), m_tally(tally), m_target(std::move(target)),
          m_part(repair_part_path(m_target)), m_in_place(in_place.has_value()),
          m_out(std::move(in_place)) {}

    Result<RepairedCopy> run() {
        if (m_in_place)
            return run_in_place();
        QV_TRY(keep_verified_part());
        read_old_chunks();
        QV_TRY_ASSIGN(m_out, platform::File::open_append(m_part));
        auto written = write_part();
        m_old.reset();
        if (m_flushing.valid()) {
            auto flushed = m_flushing.get();
            if (written && !flushed)
                written = std::unexpected(write_failure(m_part, flushed.error()));
        }
        if (written) {
            if (auto synced = m_out->sync(); !synced)
                written = std::unexpected(write_failure(m_part, synced.error()));
        }
        m_out.reset();
        if (!written) {
            // Only whole verified bytes stay, for the next run to continue (and the space the
            // rest took is free again).
            std::error_code ignored;
            fs::resize_file(m_part, m_written, ignored);
            return std::unexpected(written.error());
        }
        // Read back once flushed and closed: Windows maps no file that a handle may write.
        QV_TRY_ASSIGN(std::string content, check_part(m_part, m_file));
        return RepairedCopy{.fetched = m_fetched, .content = std::move(content)};
    }

private:
    // The file the chunks are written to.
    const fs::path& written_file() const { return m_in_place ? m_target : m_part; }

    Result<RepairedCopy> run_in_place() {
        QV_TRY_ASSIGN(platform::FileStamp before, m_out->stamp());
        read_values_in_place(before);
        // Cut or extended first: a chunk written past the index's end then shows in the size.
        if (before.size != m_file.size) {
            if (auto resized = m_out->resize(m_file.size); !resized)
                return std::unexpected(write_failure(m_target, resized.error()));
            std::uint64_t from = std::min(before.size, m_file.size);
            m_rewritten.push_back({from, std::max(before.size, m_file.size) - from});
        }
        auto written = write_part();
        if (written) {
            if (auto synced = m_out->sync(); !synced)
                written = std::unexpected(write_failure(m_target, synced.error()));
        }
        m_out.reset();
        QV_TRY(written);
        QV_TRY_ASSIGN(hashing::PiecedHash hashed,
                      m_context.hasher.hash_rewritten(m_target, before, m_rewritten));
        std::error_code code;
        std::uint64_t size = fs::file_size(m_target, code);
        if (code)
            return fail("Failed to read back the repaired {}: {}", path_text(m_target),
                        platform::error_text(code));
        if (size != m_file.size || hashed.hash != m_file.content)
            return fail("The repaired {} read back from the disk holds {}: the disk that holds {} "
                        "is failing; the next check repairs the file again",
                        m_file.path,
                        size != m_file.size
                            ? fmt::format("{} bytes where {} were written", size, m_file.size)
                            : std::string("other bytes than were written to it"),
                        path_text(m_target.parent_path()));
        QV_LOG_INFO(k_repair_target, "Repaired {} in place: {} written, {} read back", m_file.path,
                    count_noun(m_bytes_written, "byte", "bytes"),
                    count_noun(hashed.bytes_read, "byte", "bytes"));
        return RepairedCopy{.fetched = m_fetched, .content = std::move(hashed.hash)};
    }

    // The values of the chunks the file to repair in place holds: those the check just found
    // (the hash cache's pieces are the index's chunks), else read now (all of the file, when its
    // chunks are the cache's pieces: they are remembered for the check after the writes).
    void read_values_in_place(const platform::FileStamp& before) {
        m_old_size = before.size;
        std::uint64_t length = std::min(before.size, m_file.size);
        bool cache_pieces = m_chunk_size == hashing::k_hash_piece_size;
        if (cache_pieces)
            m_old_values = m_context.hasher.remembered_pieces(m_target, before);
        if (m_old_values.empty()) {
            std::int64_t started = m_context.hasher.now();
            auto values = hashing::compute_piece_values(
                *m_out, m_target, cache_pieces ? before.size : length, m_chunk_size);
            if (!values) {
                QV_LOG_WARN(k_repair_target, "{}; writing it anew from the client index",
                            hashing::unreadable_text(m_file.path, values.error()));
                return;
            }
            m_old_values = std::move(*values);
            if (cache_pieces)
                m_context.hasher.remember_pieces(m_target, before, started, m_old_values);
        }
        m_old_values.resize(protocol::chunk_count(length, m_chunk_size));
        // The index's last chunk, shorter than a piece, is a piece of the old file's only when
        // the old file ends there too; cut out of a longer old file, it is read.
        if (cache_pieces && before.size > m_file.size && length % m_chunk_size != 0)
            m_old_values.back() = last_old_value(m_old_values.size() - 1, length);
    }

    // The value of the old file's bytes of chunk `chunk`, up to `end`; none when they cannot be
    // read (the chunk is then fetched).
    hashing::PieceValue last_old_value(std::uint64_t chunk, std::uint64_t end) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end - offset(chunk)));
        auto read = m_out->read_at(offset(chunk), std::as_writable_bytes(std::span(bytes)));
        if (!read || *read != bytes.size())
            return {};
        return hashing::piece_value(bytes, chunk, m_chunk_size);
    }

    // Writes the chunks m_next.. into the part, from the old file or the servers.
    Result<> write_part() {
        std::uint64_t count = m_file.chunks.size();
        for (std::uint64_t i = m_next; i < count; ++i) {
            if (!old_chunk_matches(i))
                m_needed_end = i + 1;
        }
        for (std::uint64_t i = m_next; i < count;) {
            if (old_chunk_matches(i)) {
                QV_TRY(take_old(i));
                i = m_next;
                continue;
            }
            // The run of chunks the old file lacks, fetched in one request.
            std::uint64_t end = i + 1;
            while (end < count && !old_chunk_matches(end))
                ++end;
            QV_TRY(flush_copy());
            QV_TRY(fetch_chunks(end));
            i = m_next;
        }
        return flush_copy();
    }

    std::uint64_t offset(std::uint64_t chunk) const {
        return std::min(chunk * m_chunk_size, m_file.size);
    }
    std::size_t length(std::uint64_t chunk) const {
        return static_cast<std::size_t>(offset(chunk + 1) - offset(chunk));
    }

    // Whether `bytes` are chunk `chunk` as the index has it.
    bool matches_index(std::uint64_t chunk, std::span<const std::uint8_t> bytes) const {
        return hex_string(hashing::piece_value(bytes, chunk, m_chunk_size)) == m_file.chunks[chunk];
    }

    // The part a stopped repair left holds verified chunks from its start: those that match the
    // index are kept, the rest is cut off.
    Result<> keep_verified_part() {
        std::error_code code;
        if (!is_plain_file(m_part)) {
            fs::remove(m_part, code); // a link or a folder at the part's name is no part
            QV_TRY(platform::File::create(m_part));
            return {};
        }
        {
            QV_TRY_ASSIGN(platform::File part, platform::File::open_read(m_part));
            for (; m_next < m_file.chunks.size(); ++m_next) {
                std::vector<std::uint8_t> chunk(length(m_next));
                QV_TRY_ASSIGN(
                    std::size_t read,
                    part.read_at(offset(m_next), std::as_writable_bytes(std::span(chunk))));
                if (read != chunk.size() || !matches_index(m_next, chunk))
                    break;
            }
        }
        fs::resize_file(m_part, offset(m_next), code);
        if (code)
            return fail("Failed to continue the repair of {}: {}", path_text(m_part),
                        platform::error_text(code));
        m_written = offset(m_next);
        if (m_next > 0)
            QV_LOG_INFO(k_repair_target, "Continuing the repair of {} after {} verified chunks",
                        m_file.path, m_next);
        m_tally.add(static_cast<std::int64_t>(offset(m_next)));
        return {};
    }

    // The values of the old file's chunks. An old file that cannot be read (a bad sector) is
    // left unread: the whole file is fetched.
    void read_old_chunks() {
        m_old = open_old(m_target);
        if (!m_old)
            return;
        m_old_size = m_old->size;
        auto values = hashing::compute_piece_values(
            m_old->file, m_target, std::min(m_old->size, m_file.size), m_chunk_size);
        if (values) {
            m_old_values = std::move(*values);
            return;
        }
        QV_LOG_WARN(k_repair_target, "{}; writing it anew from the client index",
                    hashing::unreadable_text(m_file.path, values.error()));
        m_old.reset();
    }

    bool old_chunk_matches(std::uint64_t chunk) const {
        if (chunk >= m_old_values.size() || m_old_size < offset(chunk + 1))
            return false;
        return hex_string(m_old_values[chunk]) == m_file.chunks[chunk];
    }

    // The old file's chunk, checked, joins the run of old bytes the system copies next.
    Result<> take_old(std::uint64_t chunk) {
        m_next = chunk + 1;
        m_tally.add(static_cast<std::int64_t>(length(chunk)));
        m_tally.publish();
        if (m_in_place) // where it belongs already
            return {};
        if (m_copy_length > 0 && m_copy_start + m_copy_length != offset(chunk))
            QV_TRY(flush_copy());
        if (m_copy_length == 0)
            m_copy_start = offset(chunk);
        m_copy_length += length(chunk);
        return {};
    }

    // Copies in pieces, and starts flushing what is copied while the next piece is copied (when
    // no flush runs), so that the flush before the rename has little left to wait for.
    Result<> flush_copy() {
        while (m_copy_length > 0) {
            std::uint64_t piece = std::min(m_copy_length, k_copy_piece);
            if (auto copied = m_out->copy_at(m_old->file, m_copy_start, piece, m_copy_start);
                !copied)
                return std::unexpected(write_failure(m_part, copied.error()));
            m_copy_start += piece;
            m_copy_length -= piece;
            m_written = m_copy_start;
            if (!m_flushing.valid() ||
                m_flushing.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
                if (m_flushing.valid()) {
                    if (auto flushed = m_flushing.get(); !flushed)
                        return std::unexpected(write_failure(m_part, flushed.error()));
                }
                m_flushing = m_out->start_sync();
            }
        }
        return {};
    }

    // Checks a fetched chunk and writes it at its offset, on the writing thread, so that the
    // transfer only receives; a chunk that does not match stops the checks until the transfer
    // has ended, and a write that fails stops the repair.
    void write_fetched(std::uint64_t chunk, std::shared_ptr<std::vector<std::uint8_t>> bytes) {
        m_writes.push_back(m_writing.submit([this, chunk, bytes = std::move(bytes)]() -> Result<> {
            if (m_mismatch || m_write_failed)
                return {};
            if (!matches_index(chunk, *bytes)) {
                m_mismatch = true;
                return fail("the bytes of chunk {} do not match the client index", chunk);
            }
            // In place, a chunk the file holds already (sent by a server that ignores ranges)
            // stays unwritten.
            bool in_place_already = m_in_place && old_chunk_matches(chunk);
            auto written = in_place_already
                               ? Result<>{}
                               : m_context.write_chunk(*m_out, offset(chunk),
                                                       std::as_bytes(std::span(*bytes)));
            if (!in_place_already)
                m_rewritten.push_back({offset(chunk), bytes->size()});
            if (!written) {
                m_write_error = write_failure(written_file(), written.error());
                m_write_failed = true;
                return std::unexpected(*m_write_error);
            }
            m_written = offset(chunk + 1);
            if (!in_place_already)
                m_bytes_written += bytes->size();
            m_next = chunk + 1;
            m_fetched += bytes->size();
            m_tally.add(static_cast<std::int64_t>(bytes->size()), bytes->size());
            m_tally.publish();
            return {};
        }));
    }

    // Waits for the chunks handed to the writing thread beyond `most`; the first error they met.
    Result<> wait_for_writes(std::size_t most = 0) {
        std::optional<Error> error;
        while (m_writes.size() > most) {
            auto written = m_writes.front().get();
            m_writes.pop_front();
            if (!written && !error)
                error = written.error();
        }
        if (error)
            return std::unexpected(*error);
        return {};
    }

    // Fetches chunks m_next..end-1 from the servers in turn, and again after each delay;
    // what one server delivered is kept when it moves on to the next. `end` grows where a
    // server sends the whole blob.
    Result<> fetch_chunks(std::uint64_t& end) {
        SourceRounds rounds(m_sources, m_context.options, m_context.retry_delays, m_failed);
        while (true) {
            auto fetched = fetch_from(rounds.url(), end, rounds.options());
            if (fetched)
                return {};
            if (m_write_error) // the disk failed, not the server: no server mends that
                return std::unexpected(*m_write_error);
            m_last_error = fetched.error().error;
            QV_LOG_WARN(k_repair_target, "Fetching bytes {}-{} of {} from {} failed: {}",
                        offset(m_next), offset(end) - 1, m_file.path, rounds.url(), m_last_error);
            switch (rounds.fail_over(fetched.error().attempt)) {
            case SourceRounds::Step::NextServer:
            case SourceRounds::Step::NextRound:
                continue;
            case SourceRounds::Step::Exhausted:
                return fail_wrapping(m_last_error, fmt::format("Failed to fetch the damaged parts "
                                                               "of {}",
                                                               m_file.path));
            case SourceRounds::Step::Cancelled:
                return fail("{}", net::k_cancelled_text);
            }
        }
    }

    // A request for a range that failed: its error, and what it says of the server (nothing
    // where the check or the write of a chunk failed).
    struct FetchFailure {
        Error error;
        FailedAttempt attempt = {};
    };

    // One request for the bytes of chunks m_next..end-1. A server that ignores the range sends
    // the whole blob: what lies before the range is passed over, every chunk up to the last one
    // the old file lacks is taken from it (so that one answer serves the whole repair, not one
    // per damaged range), and the transfer ends there.
    std::expected<void, FetchFailure> fetch_from(const std::string& url, std::uint64_t& end,
                                                 const net::ClientOptions& options) {
        std::uint64_t first = offset(m_next);
        std::uint64_t stop = offset(end);
        net::Request request{.method = "GET",
                             .url = url,
                             .headers = {{"Range", fmt::format("bytes={}-{}", first, stop - 1)}},
                             .body = {}};
        std::uint64_t skip = 0;
        long error_status = 0;
        std::uint64_t receiving = m_next; // the chunk the transfer is bringing
        auto pending = std::make_shared<std::vector<std::uint8_t>>();
        m_mismatch = false;
        auto on_head = [&](const net::ResponseHead& head) -> Result<bool> {
            if (head.status == 206) {
                auto range = net::parse_content_range(head.content_range.value_or(""));
                if (!range || range->first != first || range->last + 1 != stop ||
                    range->total != m_file.size)
                    return fail("the server answered the request for bytes {}-{} with the range "
                                "\"{}\"",
                                first, stop - 1, head.content_range.value_or(""));
                return true;
            }
            if (head.status == 200) {
                skip = first;
                end = std::max(end, m_needed_end);
                return true;
            }
            error_status = head.status;
            return false;
        };
        auto on_chunk = [&](std::span<const char> piece) -> Result<> {
            if (m_mismatch)
                return fail("a chunk did not match the client index");
            if (m_write_failed)
                return fail("the part could not be written");
            QV_TRY(keep_to_rate_limit(options, piece.size()));
            auto bytes = as_u8(std::as_bytes(piece));
            std::uint64_t passed = std::min<std::uint64_t>(skip, bytes.size());
            skip -= passed;
            bytes = bytes.subspan(static_cast<std::size_t>(passed));
            while (!bytes.empty() && receiving < end) {
                std::size_t wanted = length(receiving) - pending->size();
                std::size_t taken = std::min(wanted, bytes.size());
                pending->insert(pending->end(), bytes.begin(), bytes.begin() + taken);
                bytes = bytes.subspan(taken);
                if (pending->size() < length(receiving))
                    continue;
                write_fetched(
                    receiving++,
                    std::exchange(pending, std::make_shared<std::vector<std::uint8_t>>()));
                QV_TRY(wait_for_writes(k_chunks_in_flight));
            }
            if (receiving == end)
                return fail("the range has arrived"); // ends a transfer of the whole blob
            return {};
        };
        std::uint64_t before = m_next;
        auto status = m_context.client.send_streamed(request, options, on_head, on_chunk);
        if (auto written = wait_for_writes(); !written)
            return std::unexpected(FetchFailure{.error = written.error()});
        if (m_next == end)
            return {};
        FailedAttempt attempt{
            .advanced = m_next != before,
            .too_slow = !status && status.error().kind == net::HttpError::Kind::Slow,
            .server_side = !status ? server_failed(status.error()) : server_failed(error_status)};
        if (!status)
            return std::unexpected(FetchFailure{status.error().error, attempt});
        if (error_status != 0)
            return std::unexpected(FetchFailure{
                Error(fmt::format("HTTP {}", net::status_text(error_status))), attempt});
        return std::unexpected(
            FetchFailure{Error(fmt::format("the answer ended after {} of the {} bytes asked for",
                                           offset(m_next) - first, offset(end) - first)),
                         attempt});
    }

    const RepairContext& m_context;
    const protocol::IndexedFile& m_file;
    std::uint64_t m_chunk_size;
    std::vector<std::string> m_sources;
    FailedServers* m_failed; // when set, notes the servers that fail
    TransferTally& m_tally;
    fs::path m_target;
    fs::path m_part;
    bool m_in_place;
    std::optional<OldFile> m_old; // to copy from (not in place)
    std::uint64_t m_old_size = 0;
    std::vector<hashing::PieceValue> m_old_values; // of the old file's chunks, where it has them
    std::optional<platform::File> m_out;           // the part, or the file repaired in place
    // In place: the bytes written (by the writing thread; read once it is done).
    std::vector<hashing::ByteRange> m_rewritten;
    std::uint64_t m_bytes_written = 0;
    std::uint64_t m_copy_start = 0; // old bytes to copy, not yet handed to the system
    std::uint64_t m_copy_length = 0;
    std::uint64_t m_next = 0;       // the first chunk not yet in the part
    std::uint64_t m_needed_end = 0; // past the last chunk the old file lacks
    // The bytes from the part's start known to be on the disk (m_next may be ahead of them by
    // old bytes still to be copied).
    std::atomic<std::uint64_t> m_written{0};
    std::uint64_t m_fetched = 0;
    Error m_last_error{"no server was asked"};
    std::atomic<bool> m_mismatch{false};
    // Of a chunk's write, set on the writing thread: read by the others only after its future
    // was waited for, or through m_write_failed.
    std::optional<Error> m_write_error;
    std::atomic<bool> m_write_failed{false};
    std::deque<std::future<Result<>>> m_writes;
    std::future<Result<>> m_flushing; // of m_out: waited for before m_out goes
    // Last: it finishes its tasks before what the tasks use goes.
    ThreadPool m_writing{1};
};

// A file without chunks comes whole, through the downloader (which continues a part a stopped
// repair left); its size and hash are checked before it may replace anything.
Result<RepairedCopy> fetch_whole(const RepairContext& context, const protocol::IndexedFile& file,
                                 std::span<const std::string> sources, TransferTally& tally,
                                 const fs::path& part, FailedServers* failed) {
    std::error_code code;
    if (is_plain_file(part) && fs::file_size(part, code) == file.size && !code) {
        auto kept = hashing::compute_file_hash(part);
        if (kept && *kept == file.content) {
            tally.add(static_cast<std::int64_t>(file.size));
            return RepairedCopy{.fetched = 0, .content = *kept};
        }
    }
    if (file.size == 0) {
        QV_TRY(platform::write_file(part, ""));
    } else {
        QV_TRY(download_file(context.client, sources, part, file.size, tally, context.options,
                             context.retry_delays, failed));
    }
    QV_TRY_ASSIGN(std::string hash, hashing::compute_file_hash(part));
    if (hash != file.content) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail("The file fetched for {} does not have the content the client index names "
                    "(hash {}); nothing was replaced",
                    file.path, hash);
    }
    return RepairedCopy{.fetched = file.size, .content = std::move(hash)};
}

// The repaired file is checked once more the way the check compares it: executables by their
// canonical hash (read again: they are small), all else by `content`, the hash it was read back
// with from the disk. That hash alone is remembered for it (a file repaired in place has its
// plain hash remembered already, with its pieces).
Result<> confirm_repaired(const fs::path& target, const protocol::IndexedFile& file,
                          const std::string& content, hashing::FileHasher& hasher,
                          bool plain_remembered) {
    hashing::HashKind kind = hashing::vouched_hash_kind(target);
    std::string hash = content;
    if (kind != hashing::HashKind::Plain) {
        QV_TRY_ASSIGN(hash, hashing::compute_hash(target, kind));
    }
    if (hash != file.hash)
        return fail("{} was repaired from the client index, but its hash {} is still not the "
                    "{} the index names: the release is not consistent; tell the server's operator",
                    file.path, hash, file.hash);
    if (kind != hashing::HashKind::Plain || !plain_remembered)
        hasher.remember_written(target, kind, hash);
    return {};
}

// The damaged file opened to have its chunks written where they belong, when it can be: a
// regular file of one name (the other names of a hard-linked file, a player's backup, say, would
// change with it) that this program may write now. A read-only file, one another program holds
// (Windows) or one running (POSIX) is refused the open, and repaired by a copy put in its place.
std::optional<platform::File> open_in_place(const fs::path& target) {
    if (!is_plain_file(target))
        return std::nullopt;
    auto file = platform::File::open_update(target);
    if (!file)
        return std::nullopt;
    auto links = file->link_count();
    if (!links || *links != 1)
        return std::nullopt;
    return std::move(*file);
}

} // namespace

std::filesystem::path repair_part_path(const std::filesystem::path& target) {
    fs::path part = target;
    part += ".repair-part";
    return part;
}

void remove_stale_replaced(const std::filesystem::path& game_dir,
                           const std::filesystem::path& target) {
    std::error_code code;
    platform::remove_below(game_dir, replaced_path(target), code);
}

bool has_replaced_marker(const std::filesystem::path& game_dir) {
    return is_plain_file(game_dir / k_replaced_marker_name);
}

void remove_replaced_marker_later(const RepairContext& context) {
    if (context.removals == nullptr || !has_replaced_marker(context.game_dir))
        return;
    fs::path marker = context.game_dir / k_replaced_marker_name;
    context.removals->add(context.game_dir, marker, [marker](const std::error_code& error) {
        if (error && error != std::errc::no_such_file_or_directory)
            QV_LOG_WARN(k_repair_target, "Failed to delete {}: {}", path_text(marker),
                        platform::error_text(error));
    });
}

void remove_replaced_leftovers(const std::filesystem::path& game_dir,
                               const protocol::ClientIndex& index) {
    for (const protocol::IndexedFile& file : index.files) {
        if (auto target = protocol::game_path(game_dir, file.path))
            remove_stale_replaced(game_dir, *target);
    }
    std::error_code code;
    if (has_replaced_marker(game_dir))
        fs::remove(game_dir / k_replaced_marker_name, code);
}

void remove_stale_part(const std::filesystem::path& game_dir, const std::filesystem::path& target) {
    std::error_code code;
    if (is_plain_file(repair_part_path(target)))
        platform::remove_below(game_dir, repair_part_path(target), code);
}

std::optional<std::uint64_t> chunk_bytes_lacking(const RepairContext& context,
                                                 const protocol::ClientIndex& index,
                                                 const protocol::IndexedFile& file) {
    auto target = protocol::game_path(context.game_dir, file.path);
    if (!target || file.chunks.empty())
        return std::nullopt;
    std::optional<OldFile> old = open_old(*target);
    if (!old)
        return std::nullopt;
    auto stamp = old->file.stamp();
    if (!stamp)
        return std::nullopt;
    // Read as the repair in place reads it, so that the values serve it too.
    bool cache_pieces = index.chunk_size == hashing::k_hash_piece_size;
    std::uint64_t length = std::min(old->size, file.size);
    std::vector<hashing::PieceValue> values;
    if (cache_pieces)
        values = context.hasher.remembered_pieces(*target, *stamp);
    if (values.empty()) {
        std::int64_t started = context.hasher.now();
        auto read = hashing::compute_piece_values(
            old->file, *target, cache_pieces ? old->size : length, index.chunk_size);
        if (!read)
            return std::nullopt;
        values = std::move(*read);
        if (cache_pieces)
            context.hasher.remember_pieces(*target, *stamp, started, values);
    }
    return chunk_bytes_lacking(file, index.chunk_size, values, old->size);
}

std::uint64_t chunk_bytes_lacking(const protocol::IndexedFile& file, std::uint64_t chunk_size,
                                  std::span<const hashing::PieceValue> values,
                                  std::uint64_t old_size) {
    std::uint64_t length = std::min(old_size, file.size);
    std::uint64_t lacking = 0;
    for (std::uint64_t chunk = 0; chunk < file.chunks.size(); ++chunk) {
        std::uint64_t start = chunk * chunk_size;
        std::uint64_t end = std::min(start + chunk_size, file.size);
        // A last chunk cut out of a longer old file counts as lacking: its value here may be of
        // a whole piece.
        bool held = chunk < values.size() && end <= length &&
                    (end - start == chunk_size || old_size == file.size) &&
                    hex_string(values[chunk]) == file.chunks[chunk];
        if (!held)
            lacking += end - start;
    }
    return lacking;
}

std::uint64_t repair_space_needed(const std::filesystem::path& game_dir,
                                  const protocol::IndexedFile& file, bool may_write_in_place) {
    auto target = protocol::game_path(game_dir, file.path);
    if (!target || file.chunks.empty() || !may_write_in_place || !open_in_place(*target))
        return file.size;
    std::uint64_t size = platform::plain_file_size(*target);
    return file.size > size ? file.size - size : 0;
}

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code code;
    return fs::symlink_status(path, code).type() == fs::file_type::regular;
}

namespace {

// Makes the marker of replaced files, on the disk before the second name it stands for.
bool mark_replaced(const fs::path& game_dir) {
    if (has_replaced_marker(game_dir))
        return true;
    auto marker = platform::AtomicFile::create(game_dir / k_replaced_marker_name);
    return marker &&
           marker->write("Files the patcher repaired may still keep their old bytes beside them, "
                         "as NAME.repair-old; the patcher removes them.\n") &&
           marker->commit();
}

// Renames the part over the target. A target that stands there keeps a second name, removed
// when the program ends, where the context allows it (and the marker says so until then).
Result<> put_in_place(const RepairContext& context, const fs::path& part, const fs::path& target) {
    fs::path replaced = replaced_path(target);
    std::error_code code;
    bool deferred = false;
    if (context.removals != nullptr && is_plain_file(target) && mark_replaced(context.game_dir)) {
        fs::create_hard_link(target, replaced, code);
        deferred = !code;
    }
    QV_TRY(platform::rename_replace(part, target));
    if (deferred)
        context.removals->add(context.game_dir, replaced, [replaced](const std::error_code& error) {
            if (error && error != std::errc::no_such_file_or_directory)
                QV_LOG_WARN(k_repair_target, "Failed to delete {}: {}", path_text(replaced),
                            platform::error_text(error));
        });
    return {};
}

} // namespace

Result<std::uint64_t> repair_file(const RepairContext& context, const protocol::ClientIndex& index,
                                  const protocol::IndexedFile& file, TransferTally& tally,
                                  FailedServers* failed, bool may_write_in_place) {
    QV_TRY_ASSIGN(fs::path target, protocol::game_path_to_change(context.game_dir, file.path));
    QV_TRY(clear_place(target));
    remove_stale_replaced(context.game_dir, target);
    std::error_code code;
    platform::create_folders(target.parent_path(), code);
    if (code)
        return fail("Cannot make the folder {} for {}: {}", path_text(target.parent_path()),
                    file.path, platform::error_text(code));
    std::vector<std::string> sources = download_sources(
        context.manifest.mirrors, protocol::blob_url(context.manifest.client_index->url, file));
    if (failed != nullptr)
        sources = failed->ordered(sources);
    fs::path part = repair_part_path(target);
    RepairedCopy copy;
    if (file.chunks.empty()) {
        QV_TRY_ASSIGN(copy, fetch_whole(context, file, sources, tally, part, failed));
    } else if (auto in_place = may_write_in_place ? open_in_place(target) : std::nullopt) {
        FileRepair repair(context, file, index.chunk_size, std::move(sources), tally, target,
                          failed, std::move(in_place));
        QV_TRY_ASSIGN(copy, repair.run());
        remove_stale_part(context.game_dir, target);
        QV_TRY(confirm_repaired(target, file, copy.content, context.hasher, true));
        return copy.fetched;
    } else {
        FileRepair repair(context, file, index.chunk_size, std::move(sources), tally, target,
                          failed);
        QV_TRY_ASSIGN(copy, repair.run());
    }
    // The file it replaces keeps its permissions; a new executable may be run.
    if (is_plain_file(target))
        (void)platform::copy_permissions(target, part);
    else if (hashing::vouched_hash_kind(target) == hashing::HashKind::CanonicalExe)
        (void)platform::allow_running(part);
    QV_TRY(put_in_place(context, part, target));
    QV_LOG_INFO(k_repair_target, "Repaired {}: {} fetched", file.path,
                count_noun(copy.fetched, "byte", "bytes"));
    QV_TRY(confirm_repaired(target, file, copy.content, context.hasher, false));
    return copy.fetched;
}

} // namespace qv::update
