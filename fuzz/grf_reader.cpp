// The GRF reader (header and file table) on any bytes.
#include "fuzz_input.hpp"
#include "grf/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto archive = qv::grf::read_grf(qv::fuzz::as_file(data, size));
    if (archive && archive->table_complete && archive->header.file_count == 0 &&
        !archive->entries.empty())
        __builtin_trap(); // a count of 0 never yields entries
    return 0;
}
