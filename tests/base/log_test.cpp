/*
 * Covers how log records are formatted, filtered and written. The format tests pass a fixed time
 * to format_record and compare the complete text. The filter tests use the result of parse_filter,
 * which holds both a filter and a list of warnings, so a specification with mistakes in it still
 * yields a working filter. The logger tests send records through the macros and read them back
 * from a LogCapture, which is given the filter specification to apply.
 */
#include "base/log.hpp"
#include "support/log_capture.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace qv::log {
namespace {

using namespace std::chrono;

// The extra 30 ms show that fractions of a second are left out: the expected texts still say
// 12:00:00Z.
const system_clock::time_point k_noon = sys_days{2025y / 1 / 1} + 12h + 30ms;

// Levels are padded to five characters, the length of ERROR, so INFO and WARN are followed by two
// blanks and the targets line up.
TEST(FormatRecord, WritesHeaderWithPaddedLevelAndUtcTime) {
    EXPECT_EQ(format_record(k_noon, Level::Info, "quorvane_patcher::app", "hello", false),
              "[2025-01-01T12:00:00Z INFO  quorvane_patcher::app] hello\n");
    EXPECT_EQ(format_record(k_noon, Level::Error, "t", "m", false),
              "[2025-01-01T12:00:00Z ERROR t] m\n");
    EXPECT_EQ(format_record(k_noon, Level::Warn, "t", "m", false),
              "[2025-01-01T12:00:00Z WARN  t] m\n");
    EXPECT_EQ(format_record(k_noon, Level::Trace, "t", "m", false),
              "[2025-01-01T12:00:00Z TRACE t] m\n");
}

// An empty line is indented as well. No line of a message can therefore begin in the column where
// a record's header begins, and the two stay distinguishable.
TEST(FormatRecord, IndentsContinuationLinesByFourBlanks) {
    EXPECT_EQ(format_record(k_noon, Level::Debug, "t", "one\ntwo\n\nfour", false),
              "[2025-01-01T12:00:00Z DEBUG t] one\n    two\n    \n    four\n");
}

// The line feed still breaks the line, while escape, carriage return and bell become visible text.
// A message can thus neither send commands to the terminal nor overwrite the start of its own
// line.
TEST(FormatRecord, ShowsControlCharactersEscaped) {
    EXPECT_EQ(format_record(k_noon, Level::Error, "t", "reason \x1b[2J\rgone\nnext\x07", false),
              "[2025-01-01T12:00:00Z ERROR t] reason \\x1b[2J\\rgone\n    next\\x07\n");
}

// Code 31 switches to red and 0 resets; the reset follows the level name directly, so target and
// message keep the normal colour.
TEST(FormatRecord, ColoursOnlyTheLevel) {
    EXPECT_EQ(format_record(k_noon, Level::Error, "t", "m", true),
              "[2025-01-01T12:00:00Z \x1b[31mERROR\x1b[0m t] m\n");
}

// One question to a filter: whether a record of this level and target passes under spec.
struct FilterCase {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, DecidesByLongestMatchingModule) {
    const FilterCase& c = GetParam();
    ParsedFilter parsed = parse_filter(c.spec);
    EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' target " << c.target;
}

// Two sibling modules, so that a directive for one can be shown not to affect the other.
constexpr const char* k_grf = "quorvane_patcher::patcher::grf";
constexpr const char* k_manifest = "quorvane_patcher::patcher::manifest";

// Two cases traced: with grf=trace,warn the manifest module matches only the bare warn, so Info is
// refused and Warn passes. With patcher=off and grf=info the manifest module falls under off and
// loses even its errors, while grf has the longer match and keeps Info. When bogus=loud is the
// only directive, nothing remains after skipping it, and the errors-only default applies.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTable,
    ::testing::Values(
        // no directives: errors only
        FilterCase{"", Level::Error, k_grf, true}, FilterCase{"", Level::Warn, k_grf, false},
        // a bare level applies everywhere, case-insensitively
        FilterCase{"info", Level::Info, k_grf, true},
        FilterCase{"INFO", Level::Debug, k_grf, false},
        // a module covers its sub-modules, on `::` boundaries only
        FilterCase{"quorvane_patcher::patcher=debug", Level::Debug, k_grf, true},
        FilterCase{"quorvane_patcher::patcher=debug", Level::Debug, "quorvane_patcher::patcherx",
                   false},
        FilterCase{"quorvane_patcher::patcher=debug", Level::Error, "quorvane_patcher", false},
        // a module alone enables everything for it
        FilterCase{"quorvane_patcher", Level::Trace, k_manifest, true},
        // the longest matching module decides, whatever the order
        FilterCase{"quorvane_patcher::patcher::grf=trace,warn", Level::Trace, k_grf, true},
        FilterCase{"quorvane_patcher::patcher::grf=trace,warn", Level::Info, k_manifest, false},
        FilterCase{"quorvane_patcher::patcher::grf=trace,warn", Level::Warn, k_manifest, true},
        FilterCase{"quorvane_patcher::patcher=off,quorvane_patcher::patcher::grf=info", Level::Info,
                   k_grf, true},
        FilterCase{"quorvane_patcher::patcher=off,quorvane_patcher::patcher::grf=info",
                   Level::Error, k_manifest, false},
        // malformed directives are skipped; the rest still applies
        FilterCase{"bogus=loud,info", Level::Info, k_grf, true},
        FilterCase{"bogus=loud", Level::Error, "bogus", true},
        FilterCase{"bogus=loud", Level::Warn, "bogus", false}));

// The commas give five pieces. a=b=c has two equals signs, x=loud an unknown level and =debug no
// module, which makes three warnings; the empty piece is passed over silently. As x=loud is
// dropped, x gets its level from the bare info.
TEST(ParseFilter, WarnsAboutEachMalformedDirective) {
    ParsedFilter parsed = parse_filter("a=b=c, x=loud ,, info,=debug");
    EXPECT_EQ(parsed.warnings.size(), 3u);
    EXPECT_TRUE(parsed.filter.enabled(Level::Info, "x"));
}

// What follows the slash is a pattern for the message, and what precedes it still sets levels. The
// two are asked separately: enabled knows nothing of the message.
TEST(ParseFilter, RegexSuffixFiltersMessages) {
    ParsedFilter parsed = parse_filter("info/^Saved state");
    EXPECT_TRUE(parsed.warnings.empty());
    EXPECT_TRUE(parsed.filter.accepts_message("Saved state: last applied patch ID = 3"));
    EXPECT_FALSE(parsed.filter.accepts_message("Loaded state: last applied patch ID = 3"));
    EXPECT_TRUE(parsed.filter.enabled(Level::Info, k_grf));
}

// Without ^ the pattern may match in the middle of the message. The part before the slash may be
// empty.
TEST(ParseFilter, RegexSearchesAnywhereInTheMessage) {
    EXPECT_TRUE(parse_filter("/patch ID").filter.accepts_message("Saved state: last patch ID = 3"));
}

TEST(ParseFilter, InvalidRegexIsWarnedAboutAndIgnored) {
    // The long numbers were found by fuzzing: std::regex overflowed an int reading them.
    for (const char* spec :
         {"debug/[unclosed", "debug/(a)\\8888888888888888888", "debug/a{99999999999}"}) {
        // A refused pattern costs one warning and is dropped, so any message is accepted, while
        // the debug level before the slash stays in force.
        ParsedFilter parsed = parse_filter(spec);
        ASSERT_EQ(parsed.warnings.size(), 1u) << spec;
        EXPECT_TRUE(parsed.filter.accepts_message("anything"));
        EXPECT_TRUE(parsed.filter.enabled(Level::Debug, k_grf));
    }
}

// Case does not matter, as "Always" shows, and an unknown name gives nullopt instead of a default.
TEST(ParseStyle, AcceptsTheThreeNames) {
    EXPECT_EQ(parse_style("auto"), Style::Auto);
    EXPECT_EQ(parse_style("Always"), Style::Always);
    EXPECT_EQ(parse_style("never"), Style::Never);
    EXPECT_EQ(parse_style("sometimes"), std::nullopt);
}

TEST(Logger, WritesOnlyWhatTheFilterLetsThrough) {
    // Each record but the second fails one condition: the first has no "state" in its message, the
    // third is below info, and the fourth comes from a target outside the module.
    test::LogCapture capture("quorvane_patcher::patcher=info/state");
    QV_LOG_INFO(k_grf, "grf {}", 1);
    QV_LOG_INFO("quorvane_patcher::patcher::state", "state {}", 2);
    QV_LOG_DEBUG("quorvane_patcher::patcher::state", "state {}", 3);
    QV_LOG_ERROR("quorvane_patcher::app", "state {}", 4);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"state 2"});
    EXPECT_TRUE(
        capture.records()[0].ends_with(" INFO  quorvane_patcher::patcher::state] state 2\n"));
}

// Records written on a thread inside hold_records wait, in order, until write_held; other
// threads' records are written meanwhile.
TEST(Logger, HeldRecordsAreWrittenLaterInOrder) {
    test::LogCapture capture("info");
    std::vector<HeldRecord> held;
    std::thread worker([&] {
        // Only what is logged inside this callback is held; the worker's next record, after
        // hold_records has returned, is written at once.
        held = hold_records([] {
            QV_LOG_INFO(k_grf, "held {}", 1);
            QV_LOG_DEBUG(k_grf, "filtered out");
            QV_LOG_WARN(k_grf, "held {}", 2);
        });
        QV_LOG_INFO(k_grf, "after holding");
    });
    // Joining first fixes the order of "after holding" before "meanwhile" and makes it sound to
    // read held on this thread.
    worker.join();
    QV_LOG_INFO(k_grf, "meanwhile");
    write_held(held);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"after holding", "meanwhile", "held 1", "held 2"}));
    // A held record keeps its own level and target, although another thread writes it.
    EXPECT_TRUE(capture.records()[3].contains(" WARN  quorvane_patcher::patcher::grf] held 2"));
}

} // namespace
} // namespace qv::log
