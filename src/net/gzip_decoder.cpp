/*
 * Wraps zlib's inflate so that a gzip body can be decoded piece by piece. The constructor sets up
 * the stream, and a failure there surfaces at the first feed() call. Each feed() inflates into one
 * reused buffer and passes what it holds to the handler before decoding more.
 */
#include "net/gzip_decoder.hpp"

#include <zlib.h>

namespace qv::net {

// Defined here so that zlib.h stays out of the header.
struct GzipDecoder::Stream {
    z_stream z{};
    bool ready = false;
};

namespace {

constexpr std::size_t k_piece = 256 * 1024;
constexpr int k_gzip_only = 16 + MAX_WBITS; // a gzip header and trailer, no zlib or raw form

} // namespace

GzipDecoder::GzipDecoder() : m_stream(std::make_unique<Stream>()), m_output(k_piece) {
    m_stream->ready = inflateInit2(&m_stream->z, k_gzip_only) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
    if (m_stream->ready)
        inflateEnd(&m_stream->z);
}

Result<> GzipDecoder::feed(std::span<const char> encoded, const ChunkHandler& out) {
    if (!m_stream->ready)
        return fail("cannot start decoding the compressed body");
    if (encoded.empty())
        return {};
    if (m_finished)
        return fail("the compressed body goes on after its end");
    z_stream& z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    z.avail_in = static_cast<uInt>(encoded.size());
    // A completely filled buffer may mean more output is waiting inside zlib, so the loop goes
    // round again even with no input left.
    while (z.avail_in > 0 || z.avail_out == 0) {
        z.next_out = reinterpret_cast<Bytef*>(m_output.data());
        z.avail_out = static_cast<uInt>(m_output.size());
        int code = inflate(&z, Z_NO_FLUSH);
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
            return fail("the compressed body is damaged ({})",
                        z.msg != nullptr ? z.msg : "zlib error " + std::to_string(code));
        std::size_t produced = m_output.size() - z.avail_out;
        if (produced > 0)
            QV_TRY(out(std::span<const char>(m_output.data(), produced)));
        if (code == Z_STREAM_END) {
            // Set only once the handler took the last piece, so finished() stays false if it
            // refused.
            m_finished = true;
            if (z.avail_in > 0)
                return fail("the compressed body goes on after its end");
            return {};
        }
        if (code == Z_BUF_ERROR)
            break; // all input taken, no output pending
    }
    return {};
}

} // namespace qv::net
