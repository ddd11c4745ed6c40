#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct z_stream_s;

namespace qv::grf {

// zlib streams (RFC 1950) as GRF archives store them. An empty input stands for empty content.

// Receives the content piece by piece; an error stops the inflation and is returned.
using ContentSink = std::function<Result<>(std::span<const std::uint8_t>)>;

// Inflates one zlib stream to its end (bytes after the stream are ignored), handing the content
// to `sink`; returns its length. Fails on a damaged or truncated stream.
Result<std::uint64_t> inflate_each(std::span<const std::uint8_t> stream, const ContentSink& sink);

// The whole content of one zlib stream; fails when it would exceed `max_output` bytes.
Result<std::vector<std::uint8_t>> inflate_all(std::span<const std::uint8_t> stream,
                                              std::uint64_t max_output);

// The whole content of one zlib stream, decoded in one pass into a buffer of `size` bytes by the
// fast decoder; nullopt when the content does not fit, the stream is damaged, or the build has no
// fast decoder (the streaming functions above then decide, and name the damage).
std::optional<std::vector<std::uint8_t>> inflate_in_one_pass(std::span<const std::uint8_t> stream,
                                                             std::size_t size);

// Inflates one zlib stream to its end only to check it, and returns the content's length.
// `size_guess` (the stored size) lets the fast decoder work in one pass into `scratch`; when it is
// wrong or large, a streaming decoder with a small buffer takes over.
Result<std::uint64_t> inflated_length(std::span<const std::uint8_t> stream,
                                      std::uint32_t size_guess, std::vector<std::uint8_t>& scratch);

// The level entries and tables are compressed at; and the level of the tables an archive
// patched in place appends (grf/in_place.hpp), which hold every entry's record once per patch.
inline constexpr int k_compression_level = 6;
inline constexpr int k_fast_compression_level = 1;

// One zlib stream at compression level `level`; fails when the compressor does.
Result<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> content,
                                           int level = k_compression_level);

// One zlib stream at compression level 6 made of pieces handed over one after another: the very
// bytes `compress` makes of the pieces joined, so a long content can be compressed while it is
// still being produced.
class Compressor {
public:
    Compressor();
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    Result<> add(std::span<const std::uint8_t> piece);
    // Ends the stream and hands it over; the compressor takes no more pieces.
    Result<std::vector<std::uint8_t>> finish();

private:
    Result<> deflate_input(int flush);

    std::unique_ptr<z_stream_s> m_stream;
    bool m_ready = false;
    std::vector<std::uint8_t> m_out;
    std::size_t m_out_size = 0;
};

// The most bytes `compress` can produce for `length` bytes of content.
std::uint64_t compress_bound(std::uint64_t length);

} // namespace qv::grf
