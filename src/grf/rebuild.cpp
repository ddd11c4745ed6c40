#include "grf/rebuild.hpp"

#include "base/little_endian.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_pool.hpp"
#include "grf/deflate.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace qv::grf {

namespace {

constexpr std::uint64_t k_u32_max = std::numeric_limits<std::uint32_t>::max();
// The rebuild works in batches of consecutive entries, read and checked or compressed by the
// pool, and written in order by this thread.
constexpr std::size_t k_batch_bytes = 2 * 1024 * 1024;
constexpr std::size_t k_batch_entries = 1024;
constexpr std::size_t k_in_flight_bytes = 16 * 1024 * 1024;
constexpr std::uint64_t k_flush_bytes = 64 * 1024 * 1024;
// The file table is compressed on a thread of its own in pieces of this many bytes of records.
constexpr std::size_t k_table_piece_bytes = 256 * 1024;

// Stored bytes of a batch. Buffers of one size are recycled, so that pages are not faulted in and
// zeroed again for every batch; a batch that needs more gets a buffer of its own.
class BufferPool {
public:
    static constexpr std::size_t k_buffer_size = 2 * k_batch_bytes;

    std::unique_ptr<std::uint8_t[]> take(std::size_t size) {
        std::lock_guard lock(m_mutex);
        if (size <= k_buffer_size && !m_free.empty()) {
            auto buffer = std::move(m_free.back());
            m_free.pop_back();
            return buffer;
        }
        return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[std::max(size, k_buffer_size)]);
    }

    void give_back(std::unique_ptr<std::uint8_t[]> buffer, std::size_t size) {
        std::lock_guard lock(m_mutex);
        if (buffer && size <= k_buffer_size)
            m_free.push_back(std::move(buffer));
    }

private:
    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::uint8_t[]>> m_free;
};

struct Job {
    std::size_t index = 0;
    const PatchFileEntry* patched = nullptr;
    // Old content: where its stored bytes lie in the batch buffer, and how many were read.
    std::uint64_t file_position = 0;
    std::size_t buffer_offset = 0;
    std::size_t wanted = 0;
    std::size_t bytes_read = 0;
    std::optional<Error> read_error;
    // Filled by the pool.
    std::optional<Result<std::uint64_t>> inflated;
};

struct Batch {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t used = 0;  // bytes of old content the jobs want
    std::size_t bytes = 0; // bytes of work: old content plus compressed patch contents
    std::vector<Job> jobs;

    std::span<const std::uint8_t> stored(const Job& job, std::size_t length) const {
        return {buffer.get() + job.buffer_offset, length};
    }
};

void tell(const WrittenBytes& written, std::span<const std::uint8_t> bytes) {
    if (written)
        written(bytes);
}

// Old entries' stored streams are inflated to check them and learn their content's length, or
// taken as they are with the length they were stored with.
void process_batch(Batch& batch, std::span<const GrfEntry> entries, OldEntries old_entries) {
    thread_local std::vector<std::uint8_t> scratch;
    for (Job& job : batch.jobs) {
        const GrfEntry& entry = entries[job.index];
        if (job.patched != nullptr || job.read_error || job.bytes_read < entry.compressed_size)
            continue;
        job.inflated = old_entries != OldEntries::Check
                           ? Result<std::uint64_t>(entry.uncompressed_size)
                           : inflated_length(batch.stored(job, entry.compressed_size),
                                             entry.uncompressed_size, scratch);
    }
}

// The file table: how many bytes its records take, and their compressed form.
struct Table {
    std::size_t size = 0;
    std::vector<std::uint8_t> compressed;
};

// The patch contents compress first, on a pool, so that the size of the data, and with it the
// header, is known before the first byte is written: the archive is then written front to back,
// and whoever watches the written bytes (to hash them) sees the file as it ends up. Then the pool
// reads old entries' stored bytes and checks them, while this thread writes the finished batches
// in order: checked old bytes are copied from the old archive by the system, new ones written.
// The file table is built as the entries are written, and compressed as it grows.
class Rebuild {
public:
    Rebuild(std::span<const GrfEntry> entries, std::span<const PatchFileEntry* const> patched,
            OldEntries old_entries, const WorkProgress& progress, const WrittenBytes& written)
        : m_entries(entries), m_patched(patched), m_old_entries(old_entries), m_progress(progress),
          m_written(written), m_pool(platform::usable_processors()) {}

    // Compresses every patch content the entries take (each content once); returns the size of
    // the data the archive will hold.
    Result<std::uint64_t> compress_patched() {
        std::unordered_map<const PatchFileEntry*, std::size_t> slot_of;
        m_slot.assign(m_entries.size(), 0);
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            if (m_patched[i] != nullptr)
                m_slot[i] = slot_of.try_emplace(m_patched[i], slot_of.size()).first->second;
        }
        m_compressed.resize(slot_of.size());
        std::vector<std::optional<Error>> errors(slot_of.size());
        std::vector<std::future<void>> pending;
        for (const auto& [content, slot] : slot_of) {
            pending.push_back(m_pool.submit([this, &errors, content, slot] {
                auto stored = compress(std::span(content->data));
                if (stored)
                    m_compressed[slot] = std::move(*stored);
                else
                    errors[slot] = stored.error();
            }));
        }
        for (auto& future : pending)
            future.get();
        for (const std::optional<Error>& error : errors) {
            if (error)
                return std::unexpected(*error);
        }
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            size += m_patched[i] != nullptr ? compressed(i).size() : m_entries[i].compressed_size;
        return size;
    }

    // Writes every entry's data to `out`; returns the file table.
    Result<Table> run(platform::AtomicFile& out, platform::File* old_archive,
                      std::uint64_t old_size) {
        m_out = &out;
        m_old_archive = old_archive;
        for (std::size_t i = 0; i < m_entries.size(); ++i)
            m_total_bytes += batch_bytes(i, old_size);
        Batch batch;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            Job job;
            job.index = i;
            job.patched = m_patched[i];
            if (job.patched == nullptr) {
                job.file_position = k_data_start + m_entries[i].offset;
                job.wanted = static_cast<std::size_t>(batch_bytes(i, old_size));
                job.buffer_offset = batch.used;
                batch.used += job.wanted;
            }
            batch.bytes += batch_bytes(i, old_size);
            batch.jobs.push_back(std::move(job));
            if (batch.bytes >= k_batch_bytes || batch.jobs.size() >= k_batch_entries) {
                QV_TRY(submit(std::move(batch), old_archive));
                batch = Batch{};
            }
        }
        if (!batch.jobs.empty())
            QV_TRY(submit(std::move(batch), old_archive));
        while (!m_in_flight.empty())
            QV_TRY(write_oldest());
        QV_TRY(flush_copy());
        return finish_table();
    }

    std::uint64_t data_size() const { return m_data_size; }

private:
    // What entry `index` weighs in a batch: its patched content, or the stored bytes read from
    // the old archive (at most aligned_size, and never past the end of the file).
    std::uint64_t batch_bytes(std::size_t index, std::uint64_t old_size) const {
        if (m_patched[index] != nullptr)
            return compressed(index).size();
        std::uint64_t position = k_data_start + m_entries[index].offset;
        std::uint64_t available = old_size > position ? old_size - position : 0;
        return std::min<std::uint64_t>(m_entries[index].aligned_size, available);
    }

    const std::vector<std::uint8_t>& compressed(std::size_t index) const {
        return m_compressed[m_slot[index]];
    }

    struct InFlight {
        std::future<Batch> batch;
        std::size_t bytes;
    };

    // Reads the batch's stored bytes, one request per run of adjacent entries.
    void read_batch(Batch& batch, platform::File& file) {
        batch.buffer = m_buffers.take(batch.used);
        for (std::size_t first = 0; first < batch.jobs.size();) {
            Job& start = batch.jobs[first];
            if (start.patched != nullptr) {
                ++first;
                continue;
            }
            std::size_t last = first;
            std::uint64_t end = start.file_position + start.wanted;
            while (last + 1 < batch.jobs.size() && batch.jobs[last + 1].patched == nullptr &&
                   batch.jobs[last + 1].file_position == end) {
                ++last;
                end += batch.jobs[last].wanted;
            }
            std::size_t length = end - start.file_position;
            auto read = file.read_at(start.file_position,
                                     std::as_writable_bytes(std::span(
                                         batch.buffer.get() + start.buffer_offset, length)));
            std::size_t got = read ? *read : 0;
            for (std::size_t i = first; i <= last; ++i) {
                Job& job = batch.jobs[i];
                if (!read)
                    job.read_error = read.error();
                std::size_t before = job.buffer_offset - start.buffer_offset;
                job.bytes_read = got > before ? std::min(got - before, job.wanted) : 0;
            }
            first = last + 1;
        }
    }

    // `file` is the old archive; it is only read when some entry of the batch comes from it.
    // The pool reads the batch's stored bytes (positioned reads, safe side by side) and checks
    // them, so that this thread only writes.
    Result<> submit(Batch batch, platform::File* file) {
        std::size_t bytes = batch.bytes;
        auto entries = m_entries;
        m_in_flight.push_back(
            {m_pool.submit([this, batch = std::move(batch), file, entries]() mutable {
                 if (batch.used > 0)
                     read_batch(batch, *file);
                 process_batch(batch, entries, m_old_entries);
                 return std::move(batch);
             }),
             bytes});
        m_in_flight_bytes += bytes;
        std::size_t max_batches = 2 * m_pool.worker_count() + 1;
        while (!m_in_flight.empty() &&
               (m_in_flight_bytes > k_in_flight_bytes || m_in_flight.size() > max_batches))
            QV_TRY(write_oldest());
        return {};
    }

    Result<> write_oldest() {
        InFlight oldest = std::move(m_in_flight.front());
        m_in_flight.pop_front();
        m_in_flight_bytes -= oldest.bytes;
        Batch batch = oldest.batch.get();
        for (const Job& job : batch.jobs)
            QV_TRY(write_job(batch, job));
        QV_TRY(keep_disk_busy());
        m_buffers.give_back(std::move(batch.buffer), batch.used);
        m_written_bytes += oldest.bytes;
        if (m_progress)
            m_progress(m_written_bytes, m_total_bytes);
        return {};
    }

    Result<> write_job(const Batch& batch, const Job& job) {
        const GrfEntry& entry = m_entries[job.index];
        QV_LOG_INFO(k_grf_target, "Processing file {}/{}: {}", job.index + 1, m_entries.size(),
                    entry.display_name);
        std::uint64_t stored_length = 0;
        std::uint64_t content_length = 0;
        std::uint8_t flags = 0;
        if (job.patched != nullptr) {
            QV_LOG_INFO(k_grf_target, "  Using patched data");
            stored_length = compressed(job.index).size();
            content_length = job.patched->data.size();
            flags = job.patched->flags;
        } else {
            QV_TRY(check_old_content(job, entry));
            stored_length = entry.compressed_size;
            content_length = **job.inflated;
            flags = entry.flags;
        }
        if (content_length > k_u32_max)
            return fail("File {} is too large for a GRF archive: {} bytes", entry.display_name,
                        content_length);
        if (m_data_size + stored_length > k_u32_max)
            return fail("The patched GRF would hold more than {} bytes of file data, more than its "
                        "format can address",
                        k_u32_max);
        if (job.patched != nullptr) {
            QV_TRY(flush_copy());
            QV_TRY(m_out->write(compressed(job.index)));
            tell(m_written, compressed(job.index));
        } else {
            QV_TRY(copy_from_old(job.file_position, stored_length));
            tell(m_written, batch.stored(job, stored_length));
        }
        auto stored_size = static_cast<std::uint32_t>(stored_length);
        append_record(m_table, entry.raw_name,
                      GrfEntry{.display_name = {},
                               .raw_name = {},
                               .compressed_size = stored_size,
                               .aligned_size = stored_size,
                               .uncompressed_size = static_cast<std::uint32_t>(content_length),
                               .flags = flags,
                               .offset = static_cast<std::uint32_t>(m_data_size)});
        m_data_size += stored_length;
        if (m_table.size() >= k_table_piece_bytes)
            hand_table_piece();
        return {};
    }

    // Zlib's deflate at level 6 is slow on the table's repetitive names; it runs beside the
    // rebuild, in order, one piece of records at a time.
    void hand_table_piece() {
        m_table_size += m_table.size();
        m_table_pieces.push_back(m_table_thread.submit(
            [this, piece = std::exchange(m_table, {})] { return m_table_compressor.add(piece); }));
    }

    Result<Table> finish_table() {
        hand_table_piece();
        for (auto& piece : m_table_pieces)
            QV_TRY(piece.get());
        QV_TRY_ASSIGN(std::vector<std::uint8_t> compressed, m_table_compressor.finish());
        return Table{.size = m_table_size, .compressed = std::move(compressed)};
    }

    // Collects the checked stored bytes of adjacent old entries into one copy, which the system
    // makes from the old archive to the new one without passing them through this process where
    // it can (the same bytes the check read: the archive is only ever replaced by rename).
    Result<> copy_from_old(std::uint64_t position, std::uint64_t length) {
        if (m_copy_length > 0 && m_copy_start + m_copy_length == position) {
            m_copy_length += length;
            return {};
        }
        QV_TRY(flush_copy());
        m_copy_start = position;
        m_copy_length = length;
        return {};
    }

    Result<> flush_copy() {
        if (m_copy_length == 0)
            return {};
        return m_out->append_copy(*m_old_archive, m_copy_start, std::exchange(m_copy_length, 0));
    }

    // Once k_flush_bytes more are written (or, past that, once the previous flush has ended),
    // what is written so far is flushed to the disk on a thread of its own while the pool checks
    // what comes next: the flush before the rename waits for everything not yet flushed, which
    // would otherwise add the whole archive's flush to the time the rebuild takes.
    Result<> keep_disk_busy() {
        if (m_data_size + m_copy_length < m_next_flush)
            return {};
        QV_TRY(flush_copy());
        QV_TRY_ASSIGN(bool started, m_out->flush_in_background());
        if (started)
            m_next_flush = m_data_size + k_flush_bytes;
        return {};
    }

    static Result<> check_old_content(const Job& job, const GrfEntry& entry) {
        QV_LOG_DEBUG(k_grf_target, "Copying from original GRF: {}", entry.display_name);
        QV_LOG_DEBUG(k_grf_target, "  Seeking to offset: {} (data_start={} + entry_offset={})",
                     job.file_position, k_data_start, entry.offset);
        QV_LOG_DEBUG(k_grf_target, "  compressed_size: {}, aligned: {}", entry.compressed_size,
                     entry.aligned_size);
        if (job.read_error)
            return fail_wrapping(*job.read_error, fmt::format("Failed to read compressed data for "
                                                              "file {}",
                                                              entry.display_name));
        QV_LOG_DEBUG(k_grf_target, "  Read {} bytes (expected {})", job.bytes_read,
                     entry.aligned_size);
        if (job.bytes_read < entry.compressed_size)
            return fail("Failed to read complete file data for {}: expected {} bytes, got {} bytes",
                        entry.display_name, entry.compressed_size, job.bytes_read);
        if (!*job.inflated)
            return fail_wrapping(job.inflated->error(),
                                 fmt::format("Failed to decompress file {}", entry.display_name));
        return {};
    }

    std::span<const GrfEntry> m_entries;
    std::span<const PatchFileEntry* const> m_patched;
    OldEntries m_old_entries;
    platform::AtomicFile* m_out = nullptr;
    const WorkProgress& m_progress;
    const WrittenBytes& m_written;
    std::vector<std::size_t> m_slot; // per entry taking patch content: its place in m_compressed
    std::vector<std::vector<std::uint8_t>> m_compressed;
    std::uint64_t m_total_bytes = 0; // every entry's batch_bytes
    std::uint64_t m_written_bytes = 0;
    std::vector<std::uint8_t> m_table; // records not yet handed to the compressor
    std::size_t m_table_size = 0;      // bytes of records handed to it
    Compressor m_table_compressor;
    std::deque<std::future<Result<>>> m_table_pieces;
    ThreadPool m_table_thread{1}; // after what its task uses: joined before that goes
    std::uint64_t m_data_size = 0;
    platform::File* m_old_archive = nullptr;
    std::uint64_t m_copy_start = 0; // old stored bytes to copy, not yet handed to the system
    std::uint64_t m_copy_length = 0;
    std::uint64_t m_next_flush = k_flush_bytes;
    BufferPool m_buffers;
    std::deque<InFlight> m_in_flight;
    std::size_t m_in_flight_bytes = 0;
    ThreadPool m_pool; // last: joined first, while everything its tasks use still exists
};

// Refuses, before anything is compressed, a patch content too large for the format's 32-bit
// fields.
Result<> check_contents_fit(std::span<const PatchFileEntry* const> patched) {
    for (const PatchFileEntry* content : patched) {
        if (content != nullptr && content->data.size() > k_u32_max)
            return fail("File {} is too large for a GRF archive: {} bytes", content->path,
                        content->data.size());
    }
    return {};
}

// Writes the archive into `out` and commits it: the header, the entries, the table.
Result<> write_archive(platform::AtomicFile& out, const std::filesystem::path& archive_path,
                       const GrfHeader& header, std::span<const GrfEntry> entries,
                       std::span<const PatchFileEntry* const> patched, Rebuild& rebuild,
                       std::uint64_t data_size, const WrittenBytes& written,
                       const Acceptance& accept) {
    auto entry_count = static_cast<std::uint32_t>(entries.size());
    GrfHeader final_header = header;
    final_header.offset = static_cast<std::uint32_t>(data_size);
    auto header_bytes = encode_header(final_header, entry_count);
    QV_TRY(out.write(header_bytes));
    tell(written, header_bytes);

    std::optional<platform::File> old_archive;
    std::uint64_t old_size = 0;
    if (std::ranges::any_of(patched, [](const PatchFileEntry* p) { return p == nullptr; })) {
        auto opened = platform::File::open_read(archive_path);
        if (!opened)
            return fail_wrapping(opened.error(), "Failed to open original GRF");
        old_archive = std::move(*opened);
        QV_TRY_ASSIGN(old_size, old_archive->size());
    }

    QV_TRY_ASSIGN(Table table, rebuild.run(out, old_archive ? &*old_archive : nullptr, old_size));
    if (rebuild.data_size() != data_size)
        return fail("The rebuild of {} wrote {} bytes of file data instead of the {} it planned",
                    path_text(archive_path), rebuild.data_size(), data_size);
    QV_TRY(check_table_readable(header, entry_count, table.size, table.compressed.size()));
    std::array<std::uint8_t, 8> sizes{};
    store_le32(sizes, 0, static_cast<std::uint32_t>(table.compressed.size()));
    store_le32(sizes, 4, static_cast<std::uint32_t>(table.size));
    for (std::span<const std::uint8_t> piece :
         {std::span<const std::uint8_t>(sizes), std::span<const std::uint8_t>(table.compressed)}) {
        QV_TRY(out.write(piece));
        tell(written, piece);
    }
    old_archive.reset(); // closed before the rename: Windows cannot replace an open file
    if (accept) {
        QV_TRY(out.flush_in_background()); // while the caller decides
        QV_TRY(accept());
    }
    QV_TRY(out.commit());
    return {};
}

} // namespace

std::filesystem::path temporary_path(const std::filesystem::path& archive) {
    return std::filesystem::path(archive).replace_extension("grf.tmp");
}

Result<> write_grf(const std::filesystem::path& archive_path, const GrfHeader& header,
                   std::span<const GrfEntry> entries,
                   std::span<const PatchFileEntry* const> patched, OldEntries old_entries,
                   const WorkProgress& progress, const WrittenBytes& written,
                   const Acceptance& accept) {
    QV_LOG_INFO(k_grf_target, "Building new GRF with {} files", entries.size());
    QV_TRY(check_contents_fit(patched));
    Rebuild rebuild(entries, patched, old_entries, progress, written);
    QV_TRY_ASSIGN(std::uint64_t data_size, rebuild.compress_patched());
    if (data_size > k_u32_max)
        return fail("The patched GRF would hold {} bytes of file data, more than the {} its "
                    "format can address",
                    data_size, k_u32_max);
    const std::filesystem::path temporary = temporary_path(archive_path);
    const std::uint64_t needed = k_header_size + data_size;
    // A temporary file a failed run left is truncated first: its bytes count as free.
    QV_TRY(platform::check_free_space(archive_path.parent_path(), needed,
                                      platform::plain_file_size(temporary)));

    auto created =
        platform::AtomicFile::create(archive_path, temporary, platform::AtomicFile::Leftover::Keep);
    if (!created)
        return fail_wrapping(created.error(), "Failed to create temporary GRF file");
    platform::AtomicFile& out = *created;
    auto written_out = write_archive(out, archive_path, header, entries, patched, rebuild,
                                     data_size, written, accept);
    // A full disk: the temporary file is removed with `out`, and the text says what it needs.
    if (!written_out && out.write_failed())
        return std::unexpected(platform::write_failure(temporary, written_out.error(), needed));
    QV_TRY(written_out);
    QV_LOG_INFO(k_grf_target, "Successfully wrote new GRF: {}", path_text(archive_path));
    return {};
}

} // namespace qv::grf
