// The data.ini reader: the GRF list of any text.
#include "base/text.hpp"
#include "fuzz_input.hpp"
#include "keys/auth_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = qv::fuzz::text(data, size);
    if (!qv::is_valid_utf8(text)) // the reader gets only UTF-8 text
        return 0;
    (void)qv::keys::read_grf_list(text);
    return 0;
}
