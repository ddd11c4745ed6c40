// The patch between two hostile archives (the input split at the middle): made or refused, never
// a crash; a patch that is made reads back.
#include "fuzz_input.hpp"
#include "grf/diff.hpp"
#include "grf/patch_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t half = size / 2;
    auto old_archive = qv::fuzz::as_file(data, half, "old");
    auto new_archive = qv::fuzz::as_file(data + half, size - half, "new");
    auto patch = qv::fuzz::as_file(nullptr, 0, "patch");
    auto counts = qv::grf::write_grf_diff(old_archive, new_archive, patch);
    if (counts && !qv::grf::read_grf_patch_file(patch))
        __builtin_trap();
    return 0;
}
