// The authentication service's config file, as its operator or anyone who can write it gives it.
#include "fuzz_input.hpp"
#include "service/auth_decider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = qv::service::load_server_config(qv::fuzz::as_file(data, size), std::nullopt);
    if (config && config->signing_key.empty())
        __builtin_trap(); // a service without a signing key would accept any signature
    return 0;
}
