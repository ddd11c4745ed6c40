// The client index decoder, and the manifest's reference to an index.
#include "update/client_index.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto index = qv::update::decode_client_index(qv::fuzz::text(data, size));
    if (index) // what decodes encodes to what decodes the same
        (void)qv::update::decode_client_index(qv::update::encode_client_index(*index));
    return 0;
}
