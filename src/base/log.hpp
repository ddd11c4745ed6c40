#pragma once

#include <chrono>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::log {

// Ordered from most to least severe; `Off` as a filter level lets nothing through.
enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// What a filter directive enables: every target equal to `target` or below it in the module
// tree (`a::b` covers `a::b::c`), or every target when `target` is empty.
struct Directive {
    std::string target;
    Level level = Level::Trace;
};

class Filter {
public:
    // The filter that applies when no directives are given: errors only.
    Filter();
    Filter(std::vector<Directive> directives, std::optional<std::regex> message_pattern);

    bool enabled(Level level, std::string_view target) const;
    bool accepts_message(std::string_view message) const;

private:
    std::vector<Directive> m_directives; // longest target first
    std::optional<std::regex> m_message_pattern;
};

struct ParsedFilter {
    Filter filter;
    std::vector<std::string> warnings; // one per malformed directive that was skipped
};

// Parses comma-separated directives (`level`, `target=level`, `target`), optionally followed
// by `/regex` that a message must match. Malformed directives are skipped with a warning.
ParsedFilter parse_filter(std::string_view spec);

enum class Style { Auto, Always, Never };

// "auto", "always" or "never" (ASCII case-insensitive); nullopt otherwise.
std::optional<Style> parse_style(std::string_view text);

// One record as written: "[2025-01-01T12:00:00Z INFO  target] message", further message lines
// indented by four blanks, ending in a line feed. `colour` wraps the level in ANSI colours.
std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message, bool colour);

struct Settings {
    std::optional<std::string> filter_spec; // absent: errors only
    std::optional<std::string> style;       // absent: auto
    bool stderr_is_terminal = false;
};

// Installs the process-wide filter and colouring; warnings about the settings go to
// standard error. Records are written to standard error until a sink is set.
void init(const Settings& settings);

using Sink = std::function<void(std::string_view record)>;

// Redirects records (tests); an empty sink restores standard error.
void set_sink(Sink sink);

// A second destination (the log file), with a filter of its own: a record is written to each
// destination whose filter lets it through. Its records are never coloured. An empty sink ends
// it.
void set_file_sink(Sink sink, Filter filter);

// The filter a spec gives, or, without a spec, every record of `level` and more severe.
Filter filter_or(const std::optional<std::string>& spec, Level level);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// A record kept back by `hold_records`.
struct HeldRecord {
    std::chrono::system_clock::time_point time;
    Level level = Level::Info;
    std::string target;
    std::string message;
};

// Runs `work`, keeping back the records it writes on this thread; they are returned, to be
// written later by `write_held`, in order and with their own times. Work can so run ahead on
// another thread while the log keeps the order of the steps.
std::vector<HeldRecord> hold_records(const std::function<void()>& work);
void write_held(const std::vector<HeldRecord>& records);

} // namespace qv::log

#define QV_LOG(level, target, ...)                                                                 \
    do {                                                                                           \
        if (::qv::log::enabled(level, target))                                                     \
            ::qv::log::write(level, target, ::fmt::format(__VA_ARGS__));                           \
    } while (false)

#define QV_LOG_ERROR(target, ...) QV_LOG(::qv::log::Level::Error, target, __VA_ARGS__)
#define QV_LOG_WARN(target, ...) QV_LOG(::qv::log::Level::Warn, target, __VA_ARGS__)
#define QV_LOG_INFO(target, ...) QV_LOG(::qv::log::Level::Info, target, __VA_ARGS__)
#define QV_LOG_DEBUG(target, ...) QV_LOG(::qv::log::Level::Debug, target, __VA_ARGS__)
#define QV_LOG_TRACE(target, ...) QV_LOG(::qv::log::Level::Trace, target, __VA_ARGS__)
