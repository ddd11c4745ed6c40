// The header readers of the service's own: Range against any file size, the request target's
// path, and X-Forwarded-For through trusted proxies.
#include "fuzz_input.hpp"
#include "service/access_log.hpp"
#include "service/byte_range.hpp"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(std::uint64_t))
        return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, sizeof file_size);
    std::string_view text = qv::fuzz::text(data + sizeof file_size, size - sizeof file_size);
    auto choice = qv::service::choose_byte_range(text, file_size);
    if (choice.kind == qv::service::RangeChoice::Kind::Partial &&
        (choice.length == 0 || choice.first >= file_size ||
         choice.length > file_size - choice.first))
        __builtin_trap(); // a range served is never empty and never past the end
    if (auto path = qv::service::decoded_target_path(text);
        path && path->find('\0') != std::string::npos)
        __builtin_trap();
    static const std::set<std::string, std::less<>> trusted = {"10.0.0.1", "10.0.0.2"};
    std::string client = qv::service::client_address("10.0.0.1", text, trusted);
    for (char c : client) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            __builtin_trap(); // what reaches the log is escaped
    }
    return 0;
}
