// The signature file and the public keys (base64 of DER): any bytes for either, split at the
// first NUL. A signature of the fuzzer's making never verifies over a manifest it did not see.
#include "base/base64.hpp"
#include "fuzz_input.hpp"
#include "net/crypto.hpp"
#include "protocol/manifest_trust.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = qv::fuzz::text(data, size);
    std::size_t split = std::min(input.find('\0'), input.size());
    std::string_view signatures = input.substr(0, split);
    std::string_view key = input.substr(std::min(split + 1, input.size()));
    auto key_bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    // The key as DER and as the build setting's base64, the signature file as the patcher reads it.
    std::vector<std::string> keys = {qv::base64_encode(key_bytes), std::string(key)};
    (void)qv::protocol::check_manifest_signature("{\"version\": \"1\", \"patches\": []}",
                                                 signatures, keys);
    auto signature_bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(signatures.data()), signatures.size());
    (void)qv::net::verify_ecdsa_p256(key_bytes, key_bytes, signature_bytes);
    return 0;
}
