#pragma once

#include <string_view>

namespace qv::net {

// The PEM bundle of root authorities compiled into the program (CMake QUORVANE_CA_BUNDLE).
std::string_view built_in_ca_bundle();

} // namespace qv::net
