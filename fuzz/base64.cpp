// The strict base64 decoder: whatever it accepts encodes back to the same text.
#include "base/base64.hpp"

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = qv::fuzz::text(data, size);
    auto decoded = qv::base64_decode(text);
    if (decoded && qv::base64_encode(*decoded) != text)
        __builtin_trap();
    return 0;
}
