/*
 * Applies patches to a GRF archive by appending their data and a new file table, or by a full
 * rebuild, and settles what an interrupted run left behind. apply_in_place() finds the used end
 * and hands a State to InPlaceRun. For each patch, plan_patch() lays the new bytes out in memory,
 * then append() writes them or compact() rebuilds the archive; the resulting State feeds the next
 * patch. One switch_header() at the end makes the last appended table current. The journal it
 * writes is what recover_in_place() judges by after an interruption and what finish_in_place()
 * removes.
 */
#include "grf/in_place.hpp"

#include "base/little_endian.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread_pool.hpp"
#include "grf/deflate.hpp"
#include "grf/merge.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <unordered_map>
#include <zlib.h>

namespace qv::grf {

namespace {

constexpr std::uint64_t k_u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::array<std::uint8_t, 8> k_journal_magic = {'Q', 'V', 'G', 'R', 'F', 'J', '1', 0};
// Bounds what recovery reads of a journal, and is the room append() keeps free on the disk for
// writing one.
constexpr std::size_t k_max_journal_size = 4096;

using HeaderBytes = std::array<std::uint8_t, k_header_size>;

std::span<std::byte> writable(std::span<std::uint8_t> bytes) {
    return std::as_writable_bytes(bytes);
}

Result<HeaderBytes> read_header_bytes(platform::File& file) {
    HeaderBytes bytes{};
    QV_TRY_ASSIGN(std::size_t got, file.read_at(0, writable(bytes)));
    if (got != bytes.size())
        return fail("The archive is shorter than a GRF header");
    return bytes;
}

// Where the archive's referenced bytes end: after its table or its last entry's data.
Result<std::uint64_t> used_end(platform::File& file, const GrfArchive& archive) {
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    std::uint64_t table_at = k_data_start + archive.header.offset;
    std::uint64_t end = std::min(table_at, size);
    std::array<std::uint8_t, 8> sizes{};
    // The table starts with its compressed and its raw size, four bytes each, and the compressed
    // records follow. With the table at 1000 and a compressed size of 200, the end is 1000 + 8 +
    // 200 = 1208.
    if (table_at + sizes.size() <= size) {
        QV_TRY_ASSIGN(std::size_t got, file.read_at(table_at, writable(sizes)));
        if (got == sizes.size())
            end = table_at + sizes.size() + load_le32(sizes, 0);
    }
    // Entry data may lie after the table, so each entry is looked at: appending right behind the
    // table could otherwise overwrite data that is in use.
    for (const GrfEntry& entry : archive.entries)
        end = std::max(end, k_data_start + entry.offset + entry.aligned_size);
    if (end > size)
        return fail("The archive ends at byte {} before the end of its table or data ({})", size,
                    end);
    return end;
}

// The state of the archive between patches: its table and where the next appended byte goes.
struct State {
    GrfHeader header;
    std::vector<GrfEntry> entries;
    std::uint64_t end = 0;
};

// One patch laid out after the archive's end.
struct Plan {
    std::vector<GrfEntry> entries;
    // Runs beside `entries` and points into the patch's files, which must outlive the plan; null
    // means the entry keeps its stored data.
    std::vector<const PatchFileEntry*> patched;
    // When set, only `entries` and `patched` are meant for use: an early return can leave `pieces`
    // partly filled, and `header` is still the one from before the patch.
    bool compact = false;
    // The appended bytes in order: each patched entry's stream, then the table.
    std::vector<std::vector<std::uint8_t>> pieces;
    GrfHeader header;
    std::uint64_t end = 0;
};

// Compresses every distinct content the patch gives, on the pool.
Result<std::unordered_map<const PatchFileEntry*, std::vector<std::uint8_t>>>
compress_contents(const std::vector<const PatchFileEntry*>& patched, ThreadPool& pool) {
    // Keyed by address, so a content that several entries take is compressed once. The keys are
    // all in place before the first task starts; the tasks fill only the mapped values.
    std::unordered_map<const PatchFileEntry*, std::vector<std::uint8_t>> streams;
    for (const PatchFileEntry* content : patched) {
        if (content != nullptr)
            streams.try_emplace(content);
    }
    // One slot for each task, sized up front: the references the tasks hold stay valid, and no two
    // tasks write the same element, so no lock is needed.
    std::vector<std::optional<Error>> errors(streams.size());
    std::vector<std::future<void>> pending;
    std::size_t slot = 0;
    for (auto& [content, stream] : streams) {
        pending.push_back(pool.submit([content, &stream, &error = errors[slot++]] {
            auto compressed = compress(std::span(content->data));
            if (compressed)
                stream = std::move(*compressed);
            else
                error = compressed.error();
        }));
    }
    // The tasks write into `streams` and `errors`, which a return would destroy, so they are
    // waited for before an error is looked at.
    for (auto& future : pending)
        future.get();
    for (const std::optional<Error>& error : errors) {
        if (error)
            return std::unexpected(*error);
    }
    return streams;
}

// Whether the rule hands the archive to a rebuild: its dead bytes pass the share, or a position
// would pass what the format's 32-bit fields address.
bool needs_compaction(std::uint64_t end, std::uint64_t live, std::uint64_t last_position) {
    // Multiplying instead of dividing keeps the limit exact. With an end of 900 and 600 live
    // bytes, 300 * 3 = 900 is not above 900 and the patch is appended; with 599 live bytes, 301 *
    // 3 = 903 is, and the archive is rebuilt. Entries that share stored bytes are counted once
    // each, so `live` can exceed `end`; the dead bytes are then taken as zero.
    std::uint64_t dead = end > live ? end - live : 0;
    return dead * k_dead_share_denominator > end || last_position - k_data_start > k_u32_max;
}

// Takes the entries of `state`, which the plan's replace.
Result<Plan> plan_patch(State& state, const InPlacePatch& patch, ThreadPool& pool) {
    Plan plan;
    plan.entries = std::move(state.entries);
    plan.header = state.header;
    // Each entry starts out as keeping its own data; merge_patch() needs the two lists to be of
    // equal length.
    plan.patched.assign(plan.entries.size(), nullptr);
    MergeCounts counts;
    log::hold_records(
        [&] { merge_patch(*patch.patch, *patch.names, plan.entries, plan.patched, counts); });
    // An entry's uncompressed size is a 32-bit field, so a larger content is caught before time is
    // spent compressing it.
    if (std::ranges::any_of(plan.patched, [](const PatchFileEntry* content) {
            return content != nullptr && content->data.size() > k_u32_max;
        })) {
        plan.compact = true; // the rebuild refuses it, naming the file
        return plan;
    }
    QV_TRY_ASSIGN(auto streams, compress_contents(plan.patched, pool));

    // Offsets are handed out from the used end on, in entry order. append() writes `pieces` from
    // the same position in the same order, which is what makes the recorded offsets true.
    std::uint64_t position = state.end;
    // The header counts as live. The old table is not added, so its bytes turn dead with this
    // patch.
    std::uint64_t live = k_data_start;
    std::vector<std::uint8_t> records;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        GrfEntry& entry = plan.entries[i];
        if (const PatchFileEntry* content = plan.patched[i]) {
            const std::vector<std::uint8_t>& stream = streams.at(content);
            // If the stream's end fits in 32 bits, so do its start and its size, so the casts
            // below lose nothing.
            if (position + stream.size() - k_data_start > k_u32_max) {
                plan.compact = true;
                return plan;
            }
            auto stored = static_cast<std::uint32_t>(stream.size());
            entry.compressed_size = stored;
            // No padding is added, so both sizes are equal and the next stream follows directly.
            entry.aligned_size = stored;
            entry.uncompressed_size = static_cast<std::uint32_t>(content->data.size());
            entry.flags = content->flags;
            entry.offset = static_cast<std::uint32_t>(position - k_data_start);
            // Copied, not moved: another entry of the same name may take the same content and look
            // the stream up again.
            plan.pieces.push_back(stream);
            position += stream.size();
        }
        live += entry.aligned_size;
        // Kept entries are recorded too, since the new table replaces the old one whole. The
        // record is made after a patched entry has its new offset and sizes.
        append_record(records, entry.raw_name, entry);
    }
    auto count = static_cast<std::uint32_t>(plan.entries.size());
    // At the fast level: a patch of a few entries pays for the records of all of them, and a
    // fixed level keeps the bytes a function of the archive and the patch.
    QV_TRY_ASSIGN(std::vector<std::uint8_t> compressed,
                  compress(std::span(records), k_fast_compression_level));
    // A failure here ends the run with an error, not with a rebuild; nothing of this patch has
    // been written yet.
    QV_TRY(check_table_readable(state.header, count, records.size(), compressed.size()));
    std::vector<std::uint8_t> table(8);
    store_le32(table, 0, static_cast<std::uint32_t>(compressed.size()));
    store_le32(table, 4, static_cast<std::uint32_t>(records.size()));
    table.insert(table.end(), compressed.begin(), compressed.end());
    plan.end = position + table.size();
    live += table.size();
    // `position` is now the table's start, and only that has to fit the header's 32-bit offset;
    // the table's own bytes may reach beyond it.
    if (needs_compaction(plan.end, live, position)) {
        plan.compact = true;
        plan.pieces.clear();
        return plan;
    }
    plan.header.offset = static_cast<std::uint32_t>(position - k_data_start);
    plan.header.file_count = count;
    plan.pieces.push_back(std::move(table));
    return plan;
}

// The journal's bytes: magic, the id the switch completes, the sizes before and after, both
// headers, the archive's file name, and a CRC-32 of everything before it.
struct Journal {
    std::uint32_t completes_id = 0;
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    HeaderBytes old_header{};
    HeaderBytes new_header{};
    std::string name;
};

void put_le64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t get_le64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint64_t{load_le32(bytes, at)} | (std::uint64_t{load_le32(bytes, at + 4)} << 32);
}

std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Layout, little-endian: magic at 0, id at 8, old size at 12, new size at 20, the old and then the
// new header from 28, the name's length, the name, the checksum. decode_journal() reads at these
// same offsets, so the two must change together, and k_journal_fixed with them.
std::string encode_journal(const Journal& journal) {
    std::vector<std::uint8_t> out(k_journal_magic.begin(), k_journal_magic.end());
    out.resize(out.size() + 4);
    store_le32(out, 8, journal.completes_id);
    put_le64(out, journal.old_size);
    put_le64(out, journal.new_size);
    out.insert(out.end(), journal.old_header.begin(), journal.old_header.end());
    out.insert(out.end(), journal.new_header.begin(), journal.new_header.end());
    out.resize(out.size() + 4);
    store_le32(out, out.size() - 4, static_cast<std::uint32_t>(journal.name.size()));
    out.insert(out.end(), journal.name.begin(), journal.name.end());
    out.resize(out.size() + 4);
    // The last four bytes are only filler at this point and stay out of the sum, as they do when
    // decode_journal() checks it.
    store_le32(out, out.size() - 4, crc_of(std::span(out).first(out.size() - 4)));
    return {out.begin(), out.end()};
}

// The bytes before the name; the last four of them hold the name's length. A journal for an 8-byte
// name is thus k_journal_fixed + 8 + 4 bytes long.
constexpr std::size_t k_journal_fixed = 8 + 4 + 8 + 8 + 2 * k_header_size + 4;

// The errors are clauses, not sentences: recover_in_place() puts them in brackets into its own
// message.
Result<Journal> decode_journal(std::string_view text) {
    std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // The length comes first, so that the fixed fields read below lie within the bytes.
    if (bytes.size() < k_journal_fixed + 4 ||
        !std::equal(k_journal_magic.begin(), k_journal_magic.end(), bytes.begin()))
        return fail("it is not a journal of this patcher");
    std::uint32_t name_size = load_le32(bytes, k_journal_fixed - 4);
    // The length must match exactly, so the name taken below cannot reach past the end, and
    // trailing bytes are refused as well.
    if (bytes.size() != k_journal_fixed + name_size + 4)
        return fail("its length does not match its content");
    if (load_le32(bytes, bytes.size() - 4) != crc_of(bytes.first(bytes.size() - 4)))
        return fail("its checksum does not match");
    Journal journal;
    journal.completes_id = load_le32(bytes, 8);
    journal.old_size = get_le64(bytes, 12);
    journal.new_size = get_le64(bytes, 20);
    std::copy_n(bytes.begin() + 28, k_header_size, journal.old_header.begin());
    std::copy_n(bytes.begin() + 28 + k_header_size, k_header_size, journal.new_header.begin());
    journal.name.assign(text.substr(k_journal_fixed, name_size));
    return journal;
}

// Compares bytes 0 to 29 and those from 42 on. The twelve between may differ, as they are what a
// switch rewrites.
bool same_outside_switch(const HeaderBytes& a, const HeaderBytes& b) {
    return std::equal(a.begin(), a.begin() + k_switch_at, b.begin()) &&
           std::equal(a.begin() + k_switch_at + k_switch_size, a.end(),
                      b.begin() + k_switch_at + k_switch_size);
}

// The table offset is the first field of the switch bytes and counts from k_data_start, not from
// the start of the file.
std::uint64_t table_position(const HeaderBytes& header) {
    return k_data_start + load_le32(header, k_switch_at);
}

// The reason a journal cannot be acted on for this archive, if any.
std::optional<std::string> journal_misfit(const Journal& journal, const std::string& name,
                                          const HeaderBytes& current, std::uint64_t size) {
    if (journal.name != name)
        return fmt::format("it names the archive {}", journal.name);
    if (journal.old_size < k_header_size || journal.new_size <= journal.old_size)
        return fmt::format("its sizes ({} before, {} after) do not describe an appended patch",
                           journal.old_size, journal.new_size);
    // The new size is what a finished append leaves. The old size turns up when an earlier
    // recovery had already cut the file but was stopped before it removed the journal.
    if (size != journal.old_size && size != journal.new_size)
        return fmt::format("the archive holds {} bytes, neither the {} before nor the {} after "
                           "the patch",
                           size, journal.old_size, journal.new_size);
    // The current header is compared only outside the switch bytes, because a write cut short may
    // have left those in a mix of old and new.
    if (!std::equal(k_magic.begin(), k_magic.end(), journal.old_header.begin()) ||
        !same_outside_switch(journal.old_header, journal.new_header) ||
        !same_outside_switch(journal.old_header, current))
        return std::string("its headers are not this archive's");
    // The old table must start within the old size, and the new one in the appended part with room
    // for its two size fields. For sizes 1208 and 1700, a new table may start anywhere from 1208
    // to 1692.
    if (table_position(journal.old_header) > journal.old_size ||
        table_position(journal.new_header) + 8 > journal.new_size ||
        table_position(journal.new_header) < journal.old_size)
        return std::string("its headers place a file table outside the archive");
    return std::nullopt;
}

// The result is a view into `header`, which must stay alive until the bytes are written.
std::span<const std::byte> switch_bytes(const HeaderBytes& header) {
    return std::as_bytes(std::span(header).subspan(k_switch_at, k_switch_size));
}

// A missing journal counts as success, so finish_in_place() can also be called after a run that
// ended in a rebuild and wrote none.
Result<> remove_journal(const std::filesystem::path& journal) {
    std::error_code code;
    std::filesystem::remove(journal, code);
    if (code && code != std::errc::no_such_file_or_directory)
        return fail("Failed to remove the journal {}: {}", path_text(journal),
                    platform::error_text(code));
    return {};
}

// Applies the patches in place, one after another, from `state` on; a patch the rule gives to
// the rebuild is rebuilt, and the patches after it appended to the rebuilt archive.
class InPlaceRun {
public:
    // Path and options are kept as references, so both must outlive the run.
    InPlaceRun(const std::filesystem::path& archive_path, const InPlaceOptions& options)
        : m_path(archive_path), m_options(options), m_pool(platform::usable_processors()) {}

    Result<InPlaceOutcome> run(State state, std::span<const InPlacePatch> patches) {
        QV_TRY(open_base(state));
        // Noted before apply_all() takes the state.
        std::uint64_t appended_from = state.end;
        auto applied = apply_all(std::move(state), patches);
        if (!applied && !m_switched_since_base)
            cut_back(); // nothing switched: the archive as it was
        QV_TRY(applied);
        if (std::ranges::none_of(m_outcome.compacted, std::identity{}))
            m_outcome.appended_from = appended_from;
        return std::move(m_outcome);
    }

private:
    Result<> apply_all(State state, std::span<const InPlacePatch> patches) {
        bool pending = false;
        for (const InPlacePatch& patch : patches) {
            // This empties the state's entries; both branches below give it a complete new set
            // before the next patch is planned.
            QV_TRY_ASSIGN(Plan plan, plan_patch(state, patch, m_pool));
            m_outcome.compacted.push_back(plan.compact);
            if (plan.compact) {
                QV_TRY_ASSIGN(state, compact(state, plan));
                // The rebuild took in whatever earlier patches had appended, so there is nothing
                // left to switch to. For patches that go append, rebuild, append, only the third
                // needs the switch at the end.
                pending = false;
                continue;
            }
            QV_TRY(append(state, plan));
            state =
                State{.header = plan.header, .entries = std::move(plan.entries), .end = plan.end};
            pending = true;
        }
        if (pending)
            QV_TRY(switch_header(state));
        return {};
    }

    Result<> open_base(const State& state) {
        QV_TRY_ASSIGN(platform::File file, platform::File::open_update(m_path, true));
        m_file = std::move(file);
        // Read back from the file, because the journal must hold the exact bytes that undoing the
        // switch puts back.
        QV_TRY_ASSIGN(m_base_header, read_header_bytes(*m_file));
        m_base_size = state.end;
        m_switched_since_base = false;
        return {};
    }

    Result<> append(const State& state, const Plan& plan) {
        QV_TRY_ASSIGN(std::uint64_t size, m_file->size());
        // Only growth past the current size needs new space. With a file of 1000 bytes and a plan
        // ending at 1300, 300 bytes plus the journal's room are asked for.
        std::uint64_t grows = plan.end > size ? plan.end - size : 0;
        QV_TRY(platform::check_free_space(m_path.parent_path(), grows + k_max_journal_size));
        std::uint64_t position = state.end;
        for (const std::vector<std::uint8_t>& piece : plan.pieces) {
            auto written = m_file->write_at(position, std::as_bytes(std::span(piece)));
            if (!written)
                return std::unexpected(platform::write_failure(m_path, written.error(), grows));
            position += piece.size();
        }
        // Recovery accepts the file only at exactly the old or the new size, so a longer tail has
        // to go before the switch.
        if (size > plan.end)
            QV_TRY(m_file->resize(plan.end)); // bytes a run cut short left after the used end
        return {};
    }

    Result<> ask_ready() {
        // The flag is set by the first call, so later calls succeed without asking. A compaction
        // sets it too, which keeps the question to once per run.
        if (std::exchange(m_ready_asked, true) || !m_options.ready)
            return {};
        return m_options.ready();
    }

    // Appended data and table flushed, then the journal (flushed, under its name by a rename
    // that is itself flushed), then the header's switch, flushed.
    Result<> switch_header(const State& state) {
        // The header must not point at a table that is not yet on the disk.
        QV_TRY(m_file->sync());
        // Asked before the journal exists, so that after a refusal only appended bytes have to be
        // taken back.
        QV_TRY(ask_ready());
        HeaderBytes new_header = encode_header(state.header, state.header.file_count);
        Journal journal{.completes_id = m_options.completes_id,
                        .old_size = m_base_size,
                        .new_size = state.end,
                        .old_header = m_base_header,
                        .new_header = new_header,
                        .name = path_text(m_path.filename())};
        std::filesystem::path journal_file = journal_path(m_path);
        // Written under another name first: recovery looks only for the final name and so does not
        // meet a half-written journal.
        std::filesystem::path written = std::filesystem::path(journal_file) += ".tmp";
        QV_TRY(platform::write_file(written, encode_journal(journal)));
        QV_TRY(platform::rename_replace(written, journal_file));
        // Set before the write, because even a failed write may have changed the header. From here
        // on the journal decides the outcome, and run() must not cut the appended bytes off.
        m_switched_since_base = true;
        QV_TRY(m_file->write_at(k_switch_at, switch_bytes(new_header)));
        QV_TRY(m_file->sync());
        QV_LOG_INFO(k_grf_target, "Switched {} to its new file table in place", path_text(m_path));
        return {};
    }

    // The patch by the rebuild, from the archive as the patches before it left it (their data
    // appended but not switched to: the rebuild reads it where it lies).
    Result<State> compact(const State& state, const Plan& plan) {
        QV_LOG_INFO(k_grf_target,
                    "{} is rebuilt whole for this patch: its dead bytes would pass 1/{} of it, or "
                    "its positions what the format can address",
                    path_text(m_path), k_dead_share_denominator);
        m_file.reset(); // Windows cannot replace an open file
        bool asked = m_ready_asked;
        m_ready_asked = true;
        // write_grf() gets the question only if it has not been asked yet; otherwise `accept`
        // stays empty.
        Acceptance accept;
        if (!asked && m_options.ready)
            accept = m_options.ready;
        QV_TRY(write_grf(m_path, state.header, plan.entries, plan.patched, m_options.old_entries,
                         {}, {}, accept));
        QV_TRY_ASSIGN(GrfArchive rebuilt, read_grf(m_path));
        State next{.header = rebuilt.header, .entries = std::move(rebuilt.entries)};
        QV_TRY(open_base(next));
        QV_TRY_ASSIGN(next.end, used_end(*m_file, GrfArchive{.header = next.header,
                                                             .entries = next.entries}));
        m_base_size = next.end;
        return next;
    }

    // Best effort: what is left after the archive's used end is written over by the next run.
    void cut_back() {
        if (!m_file) { // closed for a rebuild that failed
            auto reopened = platform::File::open_update(m_path, true);
            if (!reopened)
                return;
            m_file = std::move(*reopened);
        }
        // Errors are dropped here, since run() already has the failure it reports.
        if (m_file->resize(m_base_size))
            (void)m_file->sync();
    }

    const std::filesystem::path& m_path;
    const InPlaceOptions& m_options;
    std::optional<platform::File> m_file;
    HeaderBytes m_base_header{};
    // The used end of the archive that the current header describes: the journal's old size, and
    // the length cut_back() returns the file to.
    std::uint64_t m_base_size = 0;
    bool m_switched_since_base = false;
    bool m_ready_asked = false;
    InPlaceOutcome m_outcome;
    ThreadPool m_pool;
};

} // namespace

std::filesystem::path journal_path(const std::filesystem::path& archive) {
    // "data.grf" gives "data.grf.journal"; replace_extension() puts in the leading dot itself.
    return std::filesystem::path(archive).replace_extension("grf.journal");
}

Result<InPlaceOutcome> apply_in_place(const std::filesystem::path& archive_path,
                                      const GrfArchive& archive,
                                      std::span<const InPlacePatch> patches,
                                      const InPlaceOptions& options) {
    // The new table is written from `archive.entries`, so an entry missing there would be dropped
    // from the archive for good.
    if (!archive.table_complete)
        return fail("The file table of {} does not hold exactly the {} entries its header "
                    "declares; the archive is left as it is",
                    path_text(archive_path), archive.header.file_count);
    State state{.header = archive.header, .entries = archive.entries};
    {
        // The block ends the life of this read handle before the run opens the same file for
        // writing.
        QV_TRY_ASSIGN(platform::File file, platform::File::open_read(archive_path));
        QV_TRY_ASSIGN(state.end, used_end(file, archive));
    }
    InPlaceRun run(archive_path, options);
    return run.run(std::move(state), patches);
}

Result<> finish_in_place(const std::filesystem::path& archive_path) {
    return remove_journal(journal_path(archive_path));
}

Result<bool> recover_in_place(const std::filesystem::path& archive_path, std::uint32_t applied_id) {
    std::filesystem::path journal_file = journal_path(archive_path);
    std::error_code code;
    if (!std::filesystem::exists(journal_file, code))
        return false;
    // Returns an error in each case: the refusal, or the failure to remove the journal if that
    // comes first.
    auto refuse = [&](const std::string& why) -> Result<bool> {
        QV_TRY(remove_journal(journal_file));
        return fail("The journal {} left by an interrupted update of {} was refused ({}); nothing "
                    "was written from it, and the archive is left to the check of the game files",
                    path_text(journal_file), path_text(archive_path), why);
    };
    auto text = platform::read_file(journal_file, k_max_journal_size);
    if (!text)
        return refuse(text.error().message());
    auto journal = decode_journal(*text);
    if (!journal)
        return refuse(journal.error().message());
    // A failure to open or measure the archive is passed on without refusing, so the journal stays
    // for the next attempt.
    QV_TRY_ASSIGN(platform::File file, platform::File::open_update(archive_path, true));
    QV_TRY_ASSIGN(std::uint64_t size, file.size());
    auto current = read_header_bytes(file);
    if (!current)
        return refuse(current.error().message());
    if (auto misfit = journal_misfit(*journal, path_text(archive_path.filename()), *current, size))
        return refuse(*misfit);

    // A whole new header is not enough: if the id was not recorded, the caller would still count
    // the patches as missing. With a journal for id 12, an applied id of 12 keeps the new archive
    // and 11 undoes it.
    if (*current == journal->new_header && size == journal->new_size &&
        applied_id >= journal->completes_id) {
        QV_LOG_INFO(k_grf_target, "The interrupted update of {} was complete; it is kept",
                    path_text(archive_path));
    } else {
        QV_LOG_INFO(k_grf_target,
                    "The interrupted update of {} is undone: its old file table is "
                    "put back",
                    path_text(archive_path));
        // The old header is flushed before the file is cut, so that the header on the disk does
        // not point into bytes already gone. Each step can be repeated if this recovery is itself
        // cut short.
        QV_TRY(file.write_at(k_switch_at, switch_bytes(journal->old_header)));
        QV_TRY(file.sync());
        QV_TRY(file.resize(journal->old_size));
        QV_TRY(file.sync());
    }
    file.close();
    // Removed last, so that an interruption before this point leads to the same recovery again.
    QV_TRY(remove_journal(journal_file));
    return true;
}

} // namespace qv::grf
