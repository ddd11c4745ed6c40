// The manifest decoder: whatever it accepts encodes to a manifest that decodes the same.
#include "protocol/manifest.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = qv::protocol::decode_manifest(qv::fuzz::text(data, size));
    if (manifest) {
        auto again = qv::protocol::decode_manifest(qv::protocol::encode_manifest(*manifest));
        if (!again || *again != *manifest)
            __builtin_trap();
    }
    return 0;
}
