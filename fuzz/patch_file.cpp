// The GRF patch file reader (JSON with strict base64 contents).
#include "grf/patch_file.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qv::grf::parse_grf_patch(qv::fuzz::text(data, size));
    return 0;
}
