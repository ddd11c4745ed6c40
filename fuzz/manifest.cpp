// The manifest decoder.
#include "update/manifest.hpp"

#include "fuzz_input.hpp"

// Accepting and refusing are both fine here; only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qv::update::decode_manifest(qv::fuzz::text(data, size));
    return 0;
}
