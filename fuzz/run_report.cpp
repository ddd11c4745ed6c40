// A patcher's run report as the service reads it: a decoded report encodes again and decodes
// to the same report.
#include "fuzz_input.hpp"
#include "protocol/report.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto report = qv::protocol::decode_report(qv::fuzz::text(data, size));
    if (!report)
        return 0;
    auto again = qv::protocol::encode_report(*report);
    if (!again)
        std::abort(); // the decoder accepts only what the encoder can write
    auto back = qv::protocol::decode_report(*again);
    if (!back || *back != *report)
        std::abort();
    return 0;
}
