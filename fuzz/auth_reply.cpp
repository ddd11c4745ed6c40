// The authentication service's reply.
#include "fuzz_input.hpp"
#include "protocol/auth.hpp"

// A run fails only by a crash or sanitizer report; the decoded result is dropped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qv::protocol::decode_verify_response(qv::fuzz::text(data, size));
    return 0;
}
