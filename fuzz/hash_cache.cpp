// The hash cache reader: what it takes back it writes as the same entries, and the entries of
// one key are never taken with another.
#include "fuzz_input.hpp"
#include "hashing/hash_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto key = qv::hashing::derive_cache_key("fuzz material");
    static const auto other = qv::hashing::derive_cache_key("other material");
    auto entries = qv::hashing::parse_hash_cache(qv::fuzz::text(data, size), key);
    if (!entries)
        return 0;
    std::string text = qv::hashing::hash_cache_text(*entries, key);
    auto again = qv::hashing::parse_hash_cache(text, key);
    if (!again || *again != *entries)
        __builtin_trap();
    auto foreign = qv::hashing::parse_hash_cache(text, other);
    if (!foreign || !foreign->empty())
        __builtin_trap();
    return 0;
}
