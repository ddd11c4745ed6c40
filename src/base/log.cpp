#include "base/log.hpp"

#include "base/hex.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdio>
#include <fmt/chrono.h>
#include <mutex>

namespace qv::log {

namespace {

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> k_names[] = {
        {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
        {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
    };
    for (auto [name, level] : k_names) {
        if (equals_ignore_ascii_case(text, name))
            return level;
    }
    return std::nullopt;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warn:
        return "WARN";
    case Level::Info:
        return "INFO";
    case Level::Debug:
        return "DEBUG";
    case Level::Trace:
        return "TRACE";
    case Level::Off:
        break;
    }
    return "OFF";
}

// ANSI foreground codes; format_record adds the reset after the level.
std::string_view level_colour(Level level) {
    switch (level) {
    case Level::Error:
        return "\x1b[31m";
    case Level::Warn:
        return "\x1b[33m";
    case Level::Info:
        return "\x1b[32m";
    case Level::Debug:
        return "\x1b[34m";
    default:
        return "\x1b[36m";
    }
}

// `target` lies in the module subtree named by `prefix` (equal, or followed by "::").
bool in_module(std::string_view target, std::string_view prefix) {
    // An empty prefix is a directive without a target and covers everything.
    if (prefix.empty())
        return true;
    if (!target.starts_with(prefix))
        return false;
    // Prefix "a::b" covers "a::b" and "a::b::c" but not "a::bc".
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// "info" sets a level for every target, "net" and "net=" enable that target down to Trace, and
// "net=warn" sets both. "=info", "a=b=c" and an unknown level give a warning and no directive.
std::optional<Directive> parse_directive(std::string_view part,
                                         std::vector<std::string>& warnings) {
    auto equals = part.find('=');
    if (equals == std::string_view::npos) {
        // Level names win over targets, so a target called "debug" has to be written with an
        // equals sign.
        if (auto level = parse_level(part))
            return Directive{"", *level};
        return Directive{std::string(part), Level::Trace};
    }
    std::string_view target = trim(part.substr(0, equals));
    std::string_view level_text = trim(part.substr(equals + 1));
    if (target.empty() || level_text.find('=') != std::string_view::npos) {
        warnings.push_back(fmt::format("invalid logging directive '{}', ignoring it", part));
        return std::nullopt;
    }
    if (level_text.empty())
        return Directive{std::string(target), Level::Trace};
    auto level = parse_level(level_text);
    if (!level) {
        warnings.push_back(
            fmt::format("invalid log level '{}' in directive '{}', ignoring it", level_text, part));
        return std::nullopt;
    }
    return Directive{std::string(target), *level};
}

struct LoggerState {
    std::mutex mutex;
    Filter filter;
    bool colour = false;
    Sink sink;
    Filter file_filter;
    Sink file_sink;
};

LoggerState& logger() {
    // Built on first use, so logging before `init` works, with the errors-only default filter.
    static LoggerState state;
    return state;
}

// Where this thread's records go while hold_records runs.
thread_local std::vector<HeldRecord>* t_held_records = nullptr;

void write_record(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                  std::string_view message) {
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    if (state.file_sink && state.file_filter.enabled(level, target) &&
        state.file_filter.accepts_message(message))
        state.file_sink(format_record(time, level, target, message, false));
    if (!state.filter.enabled(level, target) || !state.filter.accepts_message(message))
        return;
    std::string record = format_record(time, level, target, message, state.colour);
    if (state.sink) {
        state.sink(record);
        return;
    }
    std::fwrite(record.data(), 1, record.size(), stderr);
    std::fflush(stderr);
}

} // namespace

Filter::Filter() : m_directives{{"", Level::Error}} {
}

Filter::Filter(std::vector<Directive> directives, std::optional<std::regex> message_pattern)
    : m_directives(std::move(directives)), m_message_pattern(std::move(message_pattern)) {
    // A spec with only a message pattern, or with only malformed directives, therefore still means
    // errors only.
    if (m_directives.empty())
        m_directives.push_back({"", Level::Error});
    // Longest target first, so the most specific directive decides; among equal targets the
    // later directive wins (stable sort keeps the order, so reverse it first).
    std::ranges::reverse(m_directives);
    // "net=warn,net::tls=trace,net=debug" ends up as net::tls=trace, net=debug, net=warn, so "net"
    // logs at debug and the last entry is never reached.
    std::ranges::stable_sort(m_directives, std::greater<>{},
                             [](const Directive& d) { return d.target.size(); });
}

// The first directive that covers the target decides alone, even when a broader one would allow
// more: with "debug,net=off" nothing from "net" passes.
bool Filter::enabled(Level level, std::string_view target) const {
    for (const Directive& directive : m_directives) {
        if (in_module(target, directive.target))
            return level != Level::Off && level <= directive.level;
    }
    // No directive covers the target, as for "app" when only "net=info" is given.
    return false;
}

bool Filter::accepts_message(std::string_view message) const {
    // A match anywhere in the message is enough.
    return !m_message_pattern ||
           std::regex_search(message.begin(), message.end(), *m_message_pattern);
}

namespace {
bool has_digit_run_longer_than(std::string_view text, std::size_t limit) {
    std::size_t run = 0;
    for (char c : text) {
        // Any other character resets the run, so only adjacent digits count together.
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run > limit)
            return true;
    }
    return false;
}
} // namespace

ParsedFilter parse_filter(std::string_view spec) {
    ParsedFilter parsed;
    std::string_view directives = spec;
    std::optional<std::regex> pattern;

    // The first slash ends the directives and later ones belong to the pattern: "info/a/b"
    // searches for "a/b".
    if (auto slash = spec.find('/'); slash != std::string_view::npos) {
        directives = spec.substr(0, slash);
        std::string regex_text(spec.substr(slash + 1));
        try {
            // std::regex reads a back-reference or repeat count into an int without checking
            // (signed overflow): numbers that long are refused before it sees them.
            if (has_digit_run_longer_than(regex_text, 9))
                throw std::regex_error(std::regex_constants::error_badbrace);
            pattern.emplace(regex_text);
        } catch (const std::regex_error& error) {
            parsed.warnings.push_back(fmt::format("invalid message filter '{}' ({}), ignoring it",
                                                  regex_text, error.what()));
        }
    }

    std::vector<Directive> list;
    while (!directives.empty()) {
        // Without a further comma, substr takes the whole rest and `directives` becomes empty,
        // which ends the loop.
        auto comma = directives.find(',');
        std::string_view part = trim(directives.substr(0, comma));
        directives =
            comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        // Empty parts, as in "info,,net" or after a trailing comma, are skipped without a warning.
        if (part.empty())
            continue;
        if (auto directive = parse_directive(part, parsed.warnings))
            list.push_back(std::move(*directive));
    }
    parsed.filter = Filter(std::move(list), std::move(pattern));
    return parsed;
}

std::optional<Style> parse_style(std::string_view text) {
    if (equals_ignore_ascii_case(text, "auto"))
        return Style::Auto;
    if (equals_ignore_ascii_case(text, "always"))
        return Style::Always;
    if (equals_ignore_ascii_case(text, "never"))
        return Style::Never;
    return std::nullopt;
}

std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message, bool colour) {
    // Whole seconds are needed because %S would otherwise print the fraction too. The system
    // clock's time is formatted as UTC, which the "Z" states.
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    std::string record = fmt::format("[{:%Y-%m-%dT%H:%M:%S}Z ", seconds);
    // Padded before colouring, because the escape bytes would count towards the width.
    std::string padded = fmt::format("{:<5}", level_name(level));
    if (colour)
        record += fmt::format("{}{}\x1b[0m", level_colour(level), padded);
    else
        record += padded;
    record += fmt::format(" {}] ", target);

    // Text from servers and patches reaches messages: no control character may reach the console.
    while (true) {
        // Split at line feeds first, so these stay real line breaks while each piece is escaped.
        // "a\nb" becomes "a", then "    b"; an empty message still ends its line.
        auto newline = message.find('\n');
        record += escape_control_characters(message.substr(0, newline));
        record += '\n';
        if (newline == std::string_view::npos)
            break;
        message.remove_prefix(newline + 1);
        record += "    ";
    }
    return record;
}

void init(const Settings& settings) {
    ParsedFilter parsed =
        settings.filter_spec ? parse_filter(*settings.filter_spec) : ParsedFilter{};
    // Printed directly, since the new filter is not installed yet and the current one could drop
    // them.
    for (const std::string& warning : parsed.warnings)
        std::fprintf(stderr, "warning: QUORVANE_LOG: %s\n", warning.c_str());

    Style style = Style::Auto;
    if (settings.style) {
        if (auto parsed_style = parse_style(*settings.style))
            style = *parsed_style;
        else
            std::fprintf(stderr,
                         "warning: QUORVANE_LOG_STYLE: '%s' is not auto, always or never; "
                         "using auto\n",
                         settings.style->c_str());
    }

    LoggerState& state = logger();
    // Taken only after all parsing, so other threads wait just for the assignments.
    std::lock_guard lock(state.mutex);
    state.filter = std::move(parsed.filter);
    // `Always` colours even when output goes to a file; `Auto` does so only on a terminal.
    state.colour = style == Style::Always || (style == Style::Auto && settings.stderr_is_terminal);
}

void set_sink(Sink sink) {
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    state.sink = std::move(sink);
}

void set_file_sink(Sink sink, Filter filter) {
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    state.file_sink = std::move(sink);
    state.file_filter = std::move(filter);
}

Filter filter_or(const std::optional<std::string>& spec, Level level) {
    if (spec)
        return parse_filter(*spec).filter;
    return Filter({{"", level}}, std::nullopt);
}

bool enabled(Level level, std::string_view target) {
    LoggerState& state = logger();
    std::lock_guard lock(state.mutex);
    return state.filter.enabled(level, target) ||
           (state.file_sink && state.file_filter.enabled(level, target));
}

// Does not check the level, so direct callers have to ask `enabled` themselves.
void write(Level level, std::string_view target, std::string_view message) {
    // Taken before any waiting or holding, so the record shows when it was made.
    auto now = std::chrono::system_clock::now();
    if (t_held_records != nullptr) {
        // Owned copies, because the views may be gone by the time write_held runs.
        t_held_records->push_back({.time = now,
                                   .level = level,
                                   .target = std::string(target),
                                   .message = std::string(message)});
        return;
    }
    write_record(now, level, target, message);
}

std::vector<HeldRecord> hold_records(const std::function<void()>& work) {
    std::vector<HeldRecord> held;
    // The destructor ends the holding even when `work` throws; the records held so far are then
    // lost. Declared after `held`, it is destroyed first, so the thread's pointer does not outlive
    // the list.
    struct Holding {
        explicit Holding(std::vector<HeldRecord>* records) { t_held_records = records; }
        ~Holding() { t_held_records = nullptr; }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;
    } holding(&held);
    work();
    return held;
}

// Goes straight to write_record, so the records are written even on a thread that is itself
// holding. Each takes the lock on its own, and records of other threads may fall between them.
void write_held(const std::vector<HeldRecord>& records) {
    for (const HeldRecord& record : records)
        write_record(record.time, record.level, record.target, record.message);
}

} // namespace qv::log
