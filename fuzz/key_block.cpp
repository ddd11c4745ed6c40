// The key-block search and the canonical hash: a block found stays found after keys are written.
#include "fuzz_input.hpp"
#include "hashing/exe_hash.hpp"
#include "keys/exe_patcher.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> image(data, size);
    auto block = qv::hashing::find_key_block(image);
    if (block && *block + 21 > size)
        __builtin_trap();
    (void)qv::hashing::canonical_exe_hash(qv::fuzz::as_file(data, size));
    if (block) {
        std::vector<std::uint8_t> patched(image.begin(), image.end());
        patched[*block + 3] = 1; // non-zero keys keep the block where it is
        if (qv::hashing::find_key_block(patched) != block)
            __builtin_trap();
    }
    return 0;
}
