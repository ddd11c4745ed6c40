/*
 * Checks the error open_url gives when its helper program is not on PATH.
 */
#include "platform/process.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace qv::platform {
namespace {

TEST(OpenUrl, SaysWhenNoProgramCanOpenIt) {
    std::optional<std::string> path = environment_variable("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    auto opened = open_url("https://www.quorvane.example");
    // PATH belongs to the whole process, so it is put back before the assertions; a failing ASSERT
    // leaves the test at once.
    if (path)
        ::setenv("PATH", path->c_str(), 1);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "xdg-open, which opens web pages in the default browser, is not installed "
              "(package xdg-utils)");
}

} // namespace
} // namespace qv::platform
