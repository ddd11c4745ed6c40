#include "frontend/command_line.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace qv::frontend {
namespace {

TEST(HasSwitch, MatchesWholeArgumentsIgnoringAsciiCase) {
    struct Case {
        std::vector<std::string> arguments;
        bool tui;
    };
    const Case cases[] = {
        {{"patcher", "/tui"}, true},
        {{"patcher", "/TUI"}, true},
        {{"patcher", "/Tui"}, true},
        {{"/tui"}, true}, // the program's own path is examined too
        {{"patcher", "x", "/log", "/tui", "/tui"}, true},
        {{"patcher", "-tui"}, false},
        {{"patcher", "tui"}, false},
        {{"patcher", "/tui:"}, false},
        {{"patcher", "/tuix"}, false},
        {{"patcher", " /tui"}, false},
        {{"patcher", "/t\xc3\xbci"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_switch(c.arguments, k_tui_switch), c.tui)
            << (c.arguments.empty() ? "" : c.arguments.back());
    }
    EXPECT_TRUE(has_switch(std::vector<std::string>{"p", "/LOG"}, k_log_switch));
    EXPECT_FALSE(has_switch(std::vector<std::string>{"p", "/tui"}, k_log_switch));
}

} // namespace
} // namespace qv::frontend
