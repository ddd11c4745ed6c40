/*
 * Checks how the start-up arguments are read: whether a switch is present, what value one carries
 * and which action the whole list asks for. Tables pair argument lists with expected answers, and
 * the cases share no state, so they can stand in any order. The last test also looks into the
 * usage text.
 */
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
    // An argument must equal the switch from end to end: "/tuix" and "/tui:" are too long, " /tui"
    // has a leading blank. Case folding stops at ASCII, so the two bytes "\xc3\xbc" do not pass
    // for a "u".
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

TEST(SwitchValue, TakesWhatFollowsThePrefixOfTheLastSuchArgument) {
    using Arguments = std::vector<std::string>;
    // An empty string and nullopt differ: "/limit:" is the switch with nothing after its colon,
    // while "/limit" lacks the colon and does not match.
    const std::pair<Arguments, std::optional<std::string>> cases[] = {
        {{"patcher", "/limit:2MB"}, "2MB"},
        {{"patcher", "/LIMIT:500kb"}, "500kb"},
        {{"patcher", "/limit:1MB", "/tui", "/limit:off"}, "off"},
        {{"patcher", "/limit:"}, ""},
        {{"patcher", "/limit"}, std::nullopt},
        {{"patcher", "-limit:2MB"}, std::nullopt},
        {{"patcher", " /limit:2MB"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(switch_value(arguments, k_limit_switch), expected)
            << (arguments.empty() ? "" : arguments.back());
    }
}

TEST(CommandLineAction, HelpAndVersionOnlyPrint) {
    struct Case {
        std::vector<std::string> arguments;
        CommandLineAction action;
    };
    // Help outranks version when both are given, even if version comes first.
    const Case cases[] = {
        {{"patcher"}, CommandLineAction::Run},
        {{"patcher", "/tui", "/log"}, CommandLineAction::Run},
        {{"patcher", "--help"}, CommandLineAction::PrintUsage},
        {{"patcher", "/tui", "-h"}, CommandLineAction::PrintUsage},
        {{"patcher", "/?"}, CommandLineAction::PrintUsage},
        {{"patcher", "--version", "--help"}, CommandLineAction::PrintUsage},
        {{"patcher", "--VERSION"}, CommandLineAction::PrintVersion},
        {{"patcher", "/version"}, CommandLineAction::PrintVersion},
        {{"patcher", "--helpme"}, CommandLineAction::Run},
    };
    // Lists in this table need at least one argument, because back() is called without the empty()
    // check used above.
    for (const Case& c : cases)
        EXPECT_EQ(command_line_action(c.arguments), c.action) << c.arguments.back();
    std::string usage = usage_text("1.2.3");
    EXPECT_TRUE(usage.starts_with("Quorvane Patcher 1.2.3\n")) << usage;
    for (const char* option : {"/tui", "/log", "--version", "--help, /?"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}

} // namespace
} // namespace qv::frontend
