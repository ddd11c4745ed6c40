/*
 * Views the embedded bundle as text without copying it, taking the length from the stored size.
 */
#include "net/ca_bundle.hpp"

#include <cstddef>

namespace qv::net {

extern const unsigned char k_ca_bundle_data[];
extern const std::size_t k_ca_bundle_size;

std::string_view built_in_ca_bundle() {
    return {reinterpret_cast<const char*>(k_ca_bundle_data), k_ca_bundle_size};
}

} // namespace qv::net
