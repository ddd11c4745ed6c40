// The development server's /verify decoding, past the signature check: every input is signed
// with the server's key, so the strict body decoder and the hash checks see it.
#include "fuzz_input.hpp"
#include "protocol/auth.hpp"
#include "service/auth_decider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const qv::service::AuthDecider decider = [] {
        qv::service::ServerConfig config;
        config.signing_key = std::string(64, 'k');
        config.accepted_exe_hashes = {std::string(64, 'e')};
        config.accepted_grf_hashes = {std::string(64, 'a')};
        return qv::service::AuthDecider(config);
    }();
    std::string_view body = qv::fuzz::text(data, size);
    auto signature = qv::protocol::request_signature("1700000000", body, std::string(64, 'k'));
    if (!signature)
        return 0;
    auto answer = decider.decide("1700000000", *signature, body, 1700000000);
    if ((answer.status == 200) != (answer.body.find("\"key1\"") != std::string::npos))
        __builtin_trap(); // keys with success only, and never with a refusal
    return 0;
}
