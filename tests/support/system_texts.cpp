/*
 * Provokes a real failed open and returns its error's message.
 */
#include "support/system_texts.hpp"

#include "platform/files.hpp"

namespace qv::test {

std::string missing_file_text() {
    return platform::File::open_read("qv-test-no-such-file").error().message();
}

} // namespace qv::test
