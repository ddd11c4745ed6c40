// The service's Range header and request target readers: any text, any file size.
#include "byte_range.hpp"

#include "fuzz_input.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(std::uint64_t))
        return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, sizeof file_size);
    std::string_view text = qv::fuzz::text(data + sizeof file_size, size - sizeof file_size);
    auto choice = qv::tool::choose_byte_range(text, file_size);
    if (choice.kind == qv::tool::RangeChoice::Kind::Partial &&
        (choice.length == 0 || choice.first >= file_size ||
         choice.length > file_size - choice.first))
        __builtin_trap(); // a range served is never empty and never past the end
    if (auto path = qv::tool::decoded_target_path(text);
        path && path->find('\0') != std::string::npos)
        __builtin_trap();
    return 0;
}
