// Parses a GRF patch file, base64 decoding included, and prints what it holds: the parsing half
// of bench/grf_apply.py.
#include "grf/patch_file.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATCH.json\n", argv[0]);
        return 2;
    }
    auto patch = qv::grf::read_grf_patch_file(argv[1]);
    if (!patch) {
        std::fprintf(stderr, "Error: %s\n", patch.error().message().c_str());
        return 1;
    }
    std::size_t bytes = 0;
    for (const auto& file : patch->files)
        bytes += file.data.size();
    std::printf("%zu files, %zu bytes of content\n", patch->files.size(), bytes);
    return 0;
}
