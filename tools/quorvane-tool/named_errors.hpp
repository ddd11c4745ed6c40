#pragma once

#include "base/error.hpp"

#include <fmt/format.h>
#include <string_view>

namespace qv::tool {

// `result`, or its error told with what it was about (`about`), for a file, unless the error
// names it already.
template <class T>
Result<T> about_file(Result<T> result, std::string_view verb, std::string_view path) {
    if (!result && result.error().message().find(path) != std::string::npos)
        return result;
    return about(std::move(result), fmt::format("cannot {} {}", verb, path));
}

} // namespace qv::tool
