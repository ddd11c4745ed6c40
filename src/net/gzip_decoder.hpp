#pragma once

#include "base/error.hpp"
#include "net/http.hpp"

#include <memory>
#include <span>
#include <vector>

namespace qv::net {

// A gzip body decoded as it arrives, handed on in pieces of a bounded size: memory stays small
// whatever the body decodes to, and the handler can stop it after any piece (a body that would
// decode past what the caller takes is never decoded further).
class GzipDecoder {
public:
    GzipDecoder();
    ~GzipDecoder();
    GzipDecoder(const GzipDecoder&) = delete;
    GzipDecoder& operator=(const GzipDecoder&) = delete;

    // Decodes `encoded` and hands what it decodes to `out`. Fails (a handler's error as it is)
    // for data that is not gzip, is damaged, or follows the end of the stream.
    Result<> feed(std::span<const char> encoded, const ChunkHandler& out);
    // Whether the stream has ended and its length and checksum matched.
    bool finished() const { return m_finished; }

private:
    struct Stream;
    std::unique_ptr<Stream> m_stream;
    std::vector<char> m_output;
    bool m_finished = false;
};

} // namespace qv::net
