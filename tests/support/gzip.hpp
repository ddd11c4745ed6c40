#pragma once

#include <string>
#include <string_view>

namespace qv::test {

// `data` in the gzip format, as a file host's precompressed sibling holds it.
std::string gzip(std::string_view data);

} // namespace qv::test
