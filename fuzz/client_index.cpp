// The client index decoder, and the manifest's reference to an index.
#include "protocol/client_index.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto index = qv::protocol::decode_client_index(qv::fuzz::text(data, size));
    if (index) { // what decodes encodes to what decodes the same
        auto again = qv::protocol::decode_client_index(qv::protocol::encode_client_index(*index));
        if (!again || *again != *index)
            __builtin_trap();
    }
    return 0;
}
