#pragma once

#include <string>

namespace qv::test {

// The operating system's text for opening a file that does not exist, as errors carry it.
std::string missing_file_text();

} // namespace qv::test
