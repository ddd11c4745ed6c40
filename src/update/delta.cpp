/*
 * Rebuilds a new version of a file from the player's current one and a small zstd delta, so that
 * the whole file need not be downloaded. The current file's hash picks the delta, which is
 * downloaded, checked, decoded with the current file as its prefix, and the result checked again.
 * The target is only read; the work happens at the destination and in a ".delta" file beside it.
 * Any failure comes back as false, after which the caller takes the whole file, and the transfer
 * tally is kept in step with what stays on the disk.
 */
#include "update/delta.hpp"

#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/app_log.hpp"
#include "hashing/exe_hash.hpp"
#include "platform/files.hpp"
#include "update/verifier.hpp"

#include <algorithm>
#include <bit>
#include <fmt/format.h>
#include <memory>
#include <vector>

#ifdef QUORVANE_HAVE_ZSTD
#include <zstd.h>
#endif

namespace qv::update {

// Both hashes are lowered, so hexadecimal digits match in either case. If several deltas start
// from the same hash, the first listed is taken.
const protocol::FileDelta* delta_starting_from(const protocol::FilePatch& patch,
                                               std::string_view current_hash) {
    auto found = std::ranges::find_if(patch.deltas, [&](const protocol::FileDelta& delta) {
        return ascii_lower(delta.from) == ascii_lower(current_hash);
    });
    return found == patch.deltas.end() ? nullptr : &*found;
}

Result<std::string> delta_reference(const std::filesystem::path& path, bool canonical) {
    auto bytes = platform::read_file(path, k_max_delta_reference_size);
    if (!bytes)
        return fail("{} cannot be a delta's starting point: {}", path_text(path), bytes.error());
    if (canonical) {
        auto* data = reinterpret_cast<std::uint8_t*>(bytes->data());
        // Changes the copy in memory alone; the player's file keeps its key bytes. The delta was
        // made against zeroed bytes, and a prefix that differs from them would decode to something
        // else.
        hashing::zero_key_bytes(std::span(data, bytes->size()));
    }
    // Moved, because a copy could briefly need another 512 MiB.
    return std::move(*bytes);
}

#ifdef QUORVANE_HAVE_ZSTD

namespace {

// A delta's window covers its reference and its output, as the tool makes it; no larger one is
// accepted, so the decoder's memory stays within that of the file.
constexpr int k_max_window_log = 30;

// The smallest power of two that covers both sizes, from 10 up to the cap: 3,000,000 + 2,000,000
// bytes give bit_width(4,999,999) = 23, a window of 8 MiB. Subtracting 1 keeps an exact power from
// doubling: 1024 gives 10, not 11.
int window_log_for(std::uint64_t reference_size, std::uint64_t size) {
    std::uint64_t span = std::max<std::uint64_t>(reference_size + size, 1024);
    return std::min(k_max_window_log, static_cast<int>(std::bit_width(span - 1)));
}
constexpr std::size_t k_delta_read_size = 256 * 1024;

struct DCtxDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// The decoder refers to the reference without copying it, so those bytes must stay alive and
// unchanged until decoding ends. The prefix serves a single frame.
Result<std::unique_ptr<ZSTD_DCtx, DCtxDeleter>> delta_decoder(std::span<const char> reference,
                                                              std::uint64_t size) {
    std::unique_ptr<ZSTD_DCtx, DCtxDeleter> context(ZSTD_createDCtx());
    if (!context)
        return fail("out of memory for the delta decoder");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax,
                                            window_log_for(reference.size(), size))) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(context.get(), reference.data(), reference.size())))
        return fail("the delta decoder cannot be set up");
    return context;
}

} // namespace

bool deltas_available() {
    return true;
}

// Feeds the delta through the decoder in pieces, then drains what the decoder still holds. On
// failure the output written so far is not removed here; rebuild_from_delta does that.
Result<> apply_delta(std::span<const char> reference, const std::filesystem::path& delta_file,
                     const std::filesystem::path& output, std::uint64_t size) {
    auto damaged = [&](std::string_view why) {
        return fail("The delta {} cannot be applied: {}", path_text(delta_file), why);
    };
    QV_TRY_ASSIGN(auto context, delta_decoder(reference, size));
    QV_TRY_ASSIGN(platform::File input, platform::File::open_read(delta_file));
    QV_TRY_ASSIGN(platform::File written, platform::File::create(output));
    std::vector<std::byte> in_buffer(k_delta_read_size);
    std::vector<std::byte> out_buffer(ZSTD_DStreamOutSize());
    std::uint64_t produced = 0;
    // Starts at 1 so that an empty delta is not taken for a finished frame: it goes on to the
    // draining loop and fails there.
    std::size_t last = 1; // 0 once a frame is complete
    for (;;) {
        QV_TRY_ASSIGN(std::size_t read, input.read(in_buffer));
        if (read == 0)
            break;
        ZSTD_inBuffer in{in_buffer.data(), read, 0};
        while (in.pos < in.size) {
            // Kept across reads, so bytes after the frame are noticed even when they arrive with
            // the next block.
            if (last == 0)
                return damaged("data follows its frame");
            // Never more out than the entry may still take, plus one byte to see an excess.
            std::uint64_t room = size - produced + 1;
            // With 90 of 100 bytes produced the room is 11, so an excess shows as 101 at once. The
            // room cannot wrap around, as `produced` is at most `size` whenever this is reached.
            ZSTD_outBuffer out{
                out_buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(out_buffer.size(), room)), 0};
            last = ZSTD_decompressStream(context.get(), &out, &in);
            if (ZSTD_isError(last))
                return damaged(ZSTD_getErrorName(last));
            produced += out.pos;
            // Tested before the write, so the excess byte does not reach the disk.
            if (produced > size)
                return damaged(fmt::format("it decodes to more than the file's {} bytes", size));
            QV_TRY(written.write_all(std::span(out_buffer.data(), out.pos)));
        }
    }
    // Output may still be held by the decoder once the input is used up.
    while (last != 0) {
        std::uint64_t room = size - produced + 1;
        ZSTD_outBuffer out{
            out_buffer.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(out_buffer.size(), room)), 0};
        ZSTD_inBuffer in{nullptr, 0, 0};
        last = ZSTD_decompressStream(context.get(), &out, &in);
        if (ZSTD_isError(last))
            return damaged(ZSTD_getErrorName(last));
        // With no input left, a call that yields nothing will not be followed by one that does;
        // without this exit a truncated delta would loop forever.
        if (out.pos == 0)
            return damaged("it ends before its frame does");
        produced += out.pos;
        if (produced > size)
            return damaged(fmt::format("it decodes to more than the file's {} bytes", size));
        QV_TRY(written.write_all(std::span(out_buffer.data(), out.pos)));
    }
    // Only a shortfall can get here, since an excess has already returned.
    if (produced != size)
        return damaged(fmt::format("it decodes to {} bytes, not the file's {}", produced, size));
    return written.sync();
}

#else

bool deltas_available() {
    return false;
}

// rebuild_from_delta stops at deltas_available() in this build, so this answers only those who
// call it directly.
Result<> apply_delta(std::span<const char>, const std::filesystem::path& delta_file,
                     const std::filesystem::path&, std::uint64_t) {
    return fail("The delta {} cannot be applied: this build has no zstd decoder",
                path_text(delta_file));
}

#endif

namespace {

// The delta's bytes, downloaded to `path` and checked.
Result<> download_delta(const protocol::FileDelta& delta, const std::filesystem::path& path,
                        const DeltaDownload& download) {
    // A copy, because the options are shared with the run's other downloads and the change below
    // is for this one.
    net::ClientOptions options = download.options;
    options.accept_compressed = false; // a delta is compressed already
    std::vector<std::string> sources = download_sources(download.mirrors, delta.url);
    QV_TRY(download_file(download.client, sources, path, delta.size, download.tally, options,
                         k_retry_delays, download.failed));
    // An error here means that the check itself could not be done; false means that it was done
    // and the bytes differ.
    QV_TRY_ASSIGN(bool verified, verify_file(path, delta.hash, delta.size));
    if (!verified)
        return fail("the delta {} does not match its size and hash", delta.url);
    return {};
}

// The steps depend on this order, and the first failure ends them. Both the delta and a partial
// destination may be left behind, which the caller clears up.
Result<> rebuild(const protocol::FileDelta& delta, const protocol::FilePatch& patch,
                 const std::filesystem::path& target, const std::filesystem::path& destination,
                 const std::filesystem::path& delta_path, const DeltaDownload& download) {
    QV_TRY(download_delta(delta, delta_path, download));
    // The same kind that rebuild_from_delta hashed the target with, so the reference has the form
    // that the delta was chosen by.
    bool canonical = hashing::vouched_hash_kind(target) == hashing::HashKind::CanonicalExe;
    QV_TRY_ASSIGN(std::string reference, delta_reference(target, canonical));
    QV_TRY(apply_delta(reference, delta_path, destination, patch.size));
    // The target is read anew after it was hashed, so a change in between that alters the result
    // is caught here at the latest.
    QV_TRY_ASSIGN(bool verified, verify_file(destination, patch.hash, patch.size));
    if (!verified)
        return fail("what the delta {} rebuilt does not match the file's hash", delta.url);
    return {};
}

// Takes a deleted file's bytes back out of the tally. The size has to be read before the removal;
// if either fails, for instance because the download left no file, the tally stays as it is.
void remove_counted(const std::filesystem::path& path, TransferTally& tally) {
    std::error_code code;
    auto size = std::filesystem::file_size(path, code);
    if (std::filesystem::remove(path, code) && size != static_cast<std::uintmax_t>(-1))
        tally.add(-static_cast<std::int64_t>(size));
}

} // namespace

bool rebuild_from_delta(const protocol::FilePatch& patch, const std::filesystem::path& target,
                        const std::filesystem::path& destination, hashing::FileHasher& hasher,
                        const DeltaDownload& download) {
    std::error_code code;
    // The cheap tests come first, since hashing may read the whole target. When file_size fails it
    // returns the largest value, which also ends here.
    if (!deltas_available() || patch.deltas.empty() ||
        !std::filesystem::is_regular_file(target, code) ||
        std::filesystem::file_size(target, code) > k_max_delta_reference_size || code)
        return false;
    auto current = hasher.hash(target, hashing::vouched_hash_kind(target));
    // A target that cannot be hashed is treated like one that no delta starts from.
    const protocol::FileDelta* delta = current ? delta_starting_from(patch, *current) : nullptr;
    if (delta == nullptr)
        return false;
    QV_LOG_INFO(k_app_target, "Rebuilding {} from a delta of {} bytes", patch.path, delta->size);
    std::filesystem::path delta_path = destination;
    // Appends to the name itself, "a.bin" becoming "a.bin.delta"; with /= it would name an entry
    // inside a folder.
    delta_path += ".delta";
    auto rebuilt = rebuild(*delta, patch, target, destination, delta_path, download);
    // Runs after success and failure alike, as the delta is of no use once the attempt is over.
    remove_counted(delta_path, download.tally);
    if (rebuilt) {
        // The file is on the disk as a whole download would have put it.
        download.tally.add(static_cast<std::int64_t>(patch.size));
        return true;
    }
    QV_LOG_WARN(k_app_target, "{}: the delta cannot be used ({}); downloading the whole file",
                patch.path, rebuilt.error());
    // Whatever the attempt left must go before the whole file is downloaded to the same path. A
    // file that is not there is no error, and `code` is not looked at again.
    std::filesystem::remove(destination, code);
    return false;
}

} // namespace qv::update
