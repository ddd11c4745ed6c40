#include "grf/deflate.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <zlib.h>
#if QUORVANE_USE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace qv::grf {

namespace {

// Stored sizes up to this use the one-pass decoder; larger contents stream through zlib.
constexpr std::uint32_t k_max_one_pass_size = 1024 * 1024;

Error zlib_error(int code, const z_stream& stream) {
    if (stream.msg != nullptr)
        return Error(stream.msg);
    if (code == Z_BUF_ERROR || code == Z_OK)
        return Error("unexpected end of zlib stream");
    return Error(zError(code));
}

} // namespace

Result<std::uint64_t> inflate_each(std::span<const std::uint8_t> stream, const ContentSink& sink) {
    if (stream.empty())
        return 0;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return fail("cannot initialise zlib");
    std::unique_ptr<z_stream, int (*)(z_stream*)> cleanup(&z, inflateEnd);

    std::array<std::uint8_t, 64 * 1024> buffer;
    std::uint64_t total = 0;
    std::size_t consumed = 0;
    while (true) {
        // zlib counts in 32 bits: feed at most 1 GiB at a time.
        std::size_t feed = std::min<std::size_t>(stream.size() - consumed, std::size_t{1} << 30);
        if (z.avail_in == 0) {
            z.next_in = const_cast<Bytef*>(stream.data() + consumed);
            z.avail_in = static_cast<uInt>(feed);
            consumed += feed;
        }
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        int code = inflate(&z, Z_NO_FLUSH);
        std::size_t produced = buffer.size() - z.avail_out;
        total += produced;
        QV_TRY(sink(std::span(buffer.data(), produced)));
        if (code == Z_STREAM_END)
            return total;
        if (code != Z_OK) // no progress possible: damaged, or input ended inside the stream
            return std::unexpected(zlib_error(code, z));
    }
}

namespace {

#if QUORVANE_USE_LIBDEFLATE
struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: it holds a large work area and is not thread-safe.
libdeflate_decompressor* thread_decompressor() {
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}
#endif

// The fast decoder's one pass of a zlib stream into `out`: the content's length, or nullopt when
// the content does not fit, the stream is damaged, or the build has no fast decoder.
std::optional<std::size_t> decode_in_one_pass(std::span<const std::uint8_t> stream,
                                              std::span<std::uint8_t> out) {
#if QUORVANE_USE_LIBDEFLATE
    std::size_t in_used = 0;
    std::size_t out_size = 0;
    if (libdeflate_zlib_decompress_ex(thread_decompressor(), stream.data(), stream.size(),
                                      out.data(), out.size(), &in_used,
                                      &out_size) != LIBDEFLATE_SUCCESS)
        return std::nullopt;
    return out_size;
#else
    (void)stream;
    (void)out;
    return std::nullopt;
#endif
}

// Whether decode_in_one_pass can ever succeed: without the fast decoder, no buffer is made for it.
constexpr bool k_has_fast_decoder =
#if QUORVANE_USE_LIBDEFLATE
    true;
#else
    false;
#endif

} // namespace

Result<std::vector<std::uint8_t>> inflate_all(std::span<const std::uint8_t> stream,
                                              std::uint64_t max_output) {
    std::vector<std::uint8_t> content;
    auto length = inflate_each(stream, [&](std::span<const std::uint8_t> piece) -> Result<> {
        if (content.size() + piece.size() > max_output)
            return fail("content is larger than {} bytes", max_output);
        content.insert(content.end(), piece.begin(), piece.end());
        return {};
    });
    if (!length)
        return std::unexpected(length.error());
    return content;
}

std::optional<std::vector<std::uint8_t>> inflate_in_one_pass(std::span<const std::uint8_t> stream,
                                                             std::size_t size) {
    if (!k_has_fast_decoder || stream.empty())
        return std::nullopt;
    std::vector<std::uint8_t> content(size);
    auto length = decode_in_one_pass(stream, content);
    if (!length)
        return std::nullopt;
    content.resize(*length);
    return content;
}

Result<std::uint64_t> inflated_length(std::span<const std::uint8_t> stream,
                                      std::uint32_t size_guess,
                                      std::vector<std::uint8_t>& scratch) {
    if (stream.empty())
        return 0;
    if (k_has_fast_decoder && size_guess <= k_max_one_pass_size) {
        if (scratch.size() < size_guess)
            scratch.resize(size_guess);
        if (auto length = decode_in_one_pass(stream, std::span(scratch).first(size_guess)))
            return *length;
        // A wrong guess or damaged data: zlib decides, and names the damage.
    }
    return inflate_each(stream, [](std::span<const std::uint8_t>) -> Result<> { return {}; });
}

// Always zlib's deflate, which every build links, never libdeflate's (only some builds have it,
// and its bytes differ from zlib's): operators vouch for the archive a patch run leaves by its
// hash, so every build must write the same bytes.
Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> content, int level) {
    std::vector<std::uint8_t> out(compress_bound(content.size()));
    uLongf size = static_cast<uLongf>(out.size());
    if (content.size() > std::numeric_limits<uLong>::max() ||
        out.size() > std::numeric_limits<uLongf>::max())
        return fail("Failed to compress {} bytes: too large for zlib", content.size());
    int code =
        compress2(out.data(), &size, content.data(), static_cast<uLong>(content.size()), level);
    if (code != Z_OK)
        return fail("Failed to compress {} bytes: {}", content.size(), zError(code));
    out.resize(size);
    return out;
}

Compressor::Compressor() : m_stream(std::make_unique<z_stream>()) {
    m_ready = deflateInit(m_stream.get(), k_compression_level) == Z_OK;
}

Compressor::~Compressor() {
    if (m_ready)
        deflateEnd(m_stream.get());
}

Result<> Compressor::add(std::span<const std::uint8_t> piece) {
    // zlib counts in 32 bits: feed at most 1 GiB at a time.
    while (!piece.empty()) {
        std::size_t feed = std::min<std::size_t>(piece.size(), std::size_t{1} << 30);
        m_stream->next_in = const_cast<Bytef*>(piece.data());
        m_stream->avail_in = static_cast<uInt>(feed);
        QV_TRY(deflate_input(Z_NO_FLUSH));
        piece = piece.subspan(feed);
    }
    return {};
}

Result<std::vector<std::uint8_t>> Compressor::finish() {
    m_stream->avail_in = 0;
    QV_TRY(deflate_input(Z_FINISH));
    deflateEnd(m_stream.get());
    m_ready = false;
    m_out.resize(m_out_size);
    return std::move(m_out);
}

// Deflates the pending input into m_out, growing it as needed, until zlib wants more input (or,
// with Z_FINISH, until the stream has ended).
Result<> Compressor::deflate_input(int flush) {
    if (!m_ready)
        return fail("Failed to compress: the zlib stream is not open");
    while (true) {
        if (m_out.size() - m_out_size < 64 * 1024)
            m_out.resize(std::max<std::size_t>(2 * m_out.size(), m_out_size + 256 * 1024));
        std::size_t room = std::min<std::size_t>(m_out.size() - m_out_size, std::size_t{1} << 30);
        m_stream->next_out = m_out.data() + m_out_size;
        m_stream->avail_out = static_cast<uInt>(room);
        int code = deflate(m_stream.get(), flush);
        m_out_size += room - m_stream->avail_out;
        if (code == Z_STREAM_END)
            return {};
        if (code != Z_OK && code != Z_BUF_ERROR)
            return fail("Failed to compress: {}", zError(code));
        if (flush == Z_NO_FLUSH && m_stream->avail_in == 0)
            return {};
    }
}

std::uint64_t compress_bound(std::uint64_t length) {
    // zlib's bound plus a margin: 5 bytes per 16 KiB stored block, the zlib header and trailer.
    return length + length / 1000 + (length / 16384 + 1) * 5 + 64;
}

} // namespace qv::grf
