/*
 * Flattens an error and its causes into one line, following cause() from the outermost error until
 * it returns null.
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

std::string cause_text(const Error& error) {
    std::string text;
    const Error* above = &error;
    for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
        // Each cause is compared only with the one directly above: "denied" under "open: denied"
        // adds nothing.
        if (above->message().find(cause->message()) == std::string::npos)
            text += (text.empty() ? "" : ": ") + cause->message();
        above = cause;
    }
    return text;
}

} // namespace qv
