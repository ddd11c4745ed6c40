#pragma once

#include "base/error.hpp"

#include <fmt/format.h>
#include <string_view>

namespace qv::tool {

// `result`, or its error told with what it was about ("cannot read serve.json: No such file or
// directory"): a system's reason alone does not say which of the operator's files it meant.
template <class T>
Result<T> about(Result<T> result, std::string_view what) {
    if (!result)
        return fail("{}: {}", what, result.error().message());
    return result;
}

// The same for a file, unless the error names it already.
template <class T>
Result<T> about_file(Result<T> result, std::string_view verb, std::string_view path) {
    if (!result && result.error().message().find(path) != std::string::npos)
        return result;
    return about(std::move(result), fmt::format("cannot {} {}", verb, path));
}

} // namespace qv::tool
