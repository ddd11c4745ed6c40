// The manifest decoder.
#include "protocol/manifest.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qv::protocol::decode_manifest(qv::fuzz::text(data, size));
    return 0;
}
