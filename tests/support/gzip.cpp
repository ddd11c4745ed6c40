/*
 * Compresses a buffer in memory into one complete gzip stream.
 */
#include "support/gzip.hpp"

#include <zlib.h>

namespace qv::test {

std::string gzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to the window bits selects the gzip wrapper instead of zlib's.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so one deflate call can finish.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

} // namespace qv::test
