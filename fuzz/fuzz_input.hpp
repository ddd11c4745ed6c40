#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>

namespace qv::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input as a file, for decoders that read from a path: one file per process and name,
// rewritten for every input.
inline std::filesystem::path as_file(const std::uint8_t* data, std::size_t size,
                                     const std::string& name = "input") {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("qv-fuzz-" + std::to_string(::getpid()) + "-" + name);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        if (size > 0)
            std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    return path;
}

} // namespace qv::fuzz
