/*
 * Makes the gzip form of a file to publish and keeps it only when it pays. The source is streamed
 * through zlib in fixed buffers, so its size does not decide how much memory is taken. The
 * finished file is then measured against the source, and either removed or hashed as it lies on
 * disk.
 */
#include "precompressed.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"
#include "hashing/file_hash.hpp"
#include "platform/files.hpp"

#include <array>
#include <vector>
#include <zlib.h>

namespace qv::tool {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_buffer = 1 << 20;

// Media and archives whose content is compressed already.
constexpr std::array<std::string_view, 24> k_compressed_extensions = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".mp3", ".ogg", ".opus",
    ".mp4", ".m4a",  ".mkv", ".avi", ".webm", ".wmv", ".mov", ".bik",
    ".bk2", ".zip",  ".7z",  ".rar", ".gz",   ".xz",  ".zst", ".grf"};

// Deflates `source` into `out` in the gzip format.
Result<> deflate_file(platform::File& source, platform::File& out, const fs::path& source_path) {
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer in place of its own. No
    // header is set by hand, so zlib writes one without a name and with a zero time.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK)
        return fail("cannot start compressing {}", path_text(source_path));
    std::vector<std::byte> input(k_buffer);
    std::vector<std::byte> output(k_buffer);
    Result<> result;
    for (int flush = Z_NO_FLUSH; flush != Z_FINISH && result;) {
        auto read = source.read(input);
        if (!read) {
            result = std::unexpected(read.error());
            break;
        }
        // Only an empty read ends the stream, so an empty source still gives a complete gzip file.
        flush = *read == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(*read);
        // A full output buffer may mean that zlib holds more, so it is called again until it
        // leaves room.
        do {
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = static_cast<uInt>(output.size());
            deflate(&z, flush); // cannot fail with a sound stream and room in the output
            std::size_t produced = output.size() - z.avail_out;
            result = out.write_all(std::span(output.data(), produced));
        } while (result && z.avail_out == 0);
    }
    deflateEnd(&z);
    return result;
}

} // namespace

// Looks at the last extension alone, in lower case: "MAP.JPG" is refused, and a name without an
// extension is accepted.
bool worth_compressing(const fs::path& game_path) {
    std::string extension = ascii_lower(path_text(game_path.extension()));
    for (std::string_view compressed : k_compressed_extensions) {
        if (extension == compressed)
            return false;
    }
    return true;
}

Result<std::optional<HostedContent>>
write_precompressed(const fs::path& source, std::uint64_t source_size, const fs::path& target) {
    {
        // The inner block closes both files before the target is measured, removed or hashed.
        QV_TRY_ASSIGN(platform::File in, platform::File::open_read(source));
        QV_TRY_ASSIGN(platform::File out, platform::File::create(target));
        auto written = deflate_file(in, out, source);
        if (written)
            written = out.sync();
        if (!written)
            return fail_wrapping(written.error(),
                                 fmt::format("cannot write {}", path_text(target)));
    }
    std::error_code code;
    std::uint64_t size = fs::file_size(target, code);
    // For 1005 bytes the limit is 1005 - 100 = 905: a form of 905 bytes stays, one of 906 goes.
    if (code || size > source_size - source_size / 10) {
        fs::remove(target, code);
        return std::nullopt;
    }
    QV_TRY_ASSIGN(std::string hash, hashing::compute_file_hash(target));
    return HostedContent{size, std::move(hash)};
}

} // namespace qv::tool
