/*
 * Prints the text and a newline to standard error, dropping the caption.
 */
#include "platform/message_box.hpp"

#include <cstdio>

namespace qv::platform {

void show_information(std::string_view, std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

} // namespace qv::platform
