/*
 * Joins the messages of a nested error by following its cause pointers until null.
 */
#include "base/error.hpp"

namespace qv {

std::string describe_chain(const Error& error) {
    std::string text = error.message();
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        text += ": caused by: ";
        text += cause->message();
    }
    return text;
}

} // namespace qv
