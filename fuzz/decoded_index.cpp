// The decoded client index reader, given bytes that carry a valid code (which only this patcher
// makes), so that what follows the code's check is reached: no read past the end, and what it
// takes back it writes as the same bytes.
#include "update/decoded_index.hpp"

#include "base/hex.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = qv::hashing::derive_cache_key("fuzz material");
    std::string_view body = qv::fuzz::text(data, size);
    // The index it claims to stand for, from its own header (magic, text size, text hash).
    qv::protocol::IndexReference reference{"https://h/index.json", 0, std::string(64, '0')};
    if (body.size() >= 48) {
        for (int i = 7; i >= 0; --i)
            reference.size = (reference.size << 8) | static_cast<std::uint8_t>(body[8 + i]);
        reference.hash = qv::hex_string(body.substr(16, 32));
    }
    (void)qv::update::decode_decoded_index(body, reference, key); // as found on the disk
    auto code = qv::hashing::authentication_code(
        key, "decoded client index",
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    std::string signed_bytes(body);
    signed_bytes.append(reinterpret_cast<const char*>(code.data()), code.size());
    auto index = qv::update::decode_decoded_index(signed_bytes, reference, key);
    if (index && qv::update::encode_decoded_index(*index, reference, key) != signed_bytes)
        __builtin_trap();
    return 0;
}
