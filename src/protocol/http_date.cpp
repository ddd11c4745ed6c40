/*
 * Turns the three HTTP date forms into Unix seconds and writes the preferred form back.
 * parse_http_date offers the same text to one matcher after another; each walks it with a Reader
 * of its own and fills the Fields they share, and only after a match are ranges and calendar
 * checked. A matcher that fails may leave some fields written, which does no harm because the one
 * that succeeds writes all six. The weekday has to be a known name but is not compared with the
 * date.
 */
#include "protocol/http_date.hpp"

#include <array>
#include <charconv>
#include <fmt/format.h>

namespace qv::protocol {

namespace {

// The position is the month less one: parsing adds 1 to it, formatting subtracts 1 to find it.
constexpr std::array<std::string_view, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because format_http_date indexes this with weekday::c_encoding, where Sunday
// is 0.
constexpr std::array<std::string_view, 7> k_days = {"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> k_long_days = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Reads the text one expected piece at a time; any mismatch makes the whole date unreadable.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Consumes the text only on a match, so that one_of can try its next name at the same place.
    bool literal(std::string_view expected) {
        if (!m_text.starts_with(expected))
            return false;
        m_text.remove_prefix(expected.size());
        return true;
    }
    // Exactly `digits` decimal digits; a leading blank stands for a zero where `blank_padded`.
    bool number(int digits, int& value, bool blank_padded = false) {
        // " 6" with two digits asked for: the blank goes, one digit is left to read, and the value
        // is 6.
        if (blank_padded && m_text.starts_with(' ')) {
            m_text.remove_prefix(1);
            --digits;
        }
        if (m_text.size() < static_cast<std::size_t>(digits))
            return false;
        // Checked before from_chars, which would take a minus sign or stop early at a letter.
        // After this loop it cannot fail on the two or four digits asked for here, so its result
        // is not looked at.
        for (int i = 0; i < digits; ++i) {
            if (m_text[static_cast<std::size_t>(i)] < '0' ||
                m_text[static_cast<std::size_t>(i)] > '9')
                return false;
        }
        std::from_chars(m_text.data(), m_text.data() + digits, value);
        m_text.remove_prefix(static_cast<std::size_t>(digits));
        return true;
    }
    // The first name that fits wins, which is enough as long as no name in a table is the start of
    // another.
    template <std::size_t N>
    bool one_of(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }
    bool time_of_day(int& hour, int& minute, int& second) {
        return number(2, hour) && literal(":") && number(2, minute) && literal(":") &&
               number(2, second);
    }
    bool at_end() const { return m_text.empty(); }

private:
    std::string_view m_text;
};

// `month` counts from 0, as one_of gives it; the other fields hold the numbers as written.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sunday, 06-Nov-94 ..." fails here although "Sun" matches, since "day" follows instead of the
// comma; the next matcher then starts afresh.
bool imf_fixdate(std::string_view text, Fields& f) {
    Reader r(text);
    int weekday = 0;
    return r.one_of(k_days, weekday) && r.literal(", ") && r.number(2, f.day) && r.literal(" ") &&
           r.one_of(k_months, f.month) && r.literal(" ") && r.number(4, f.year) && r.literal(" ") &&
           r.time_of_day(f.hour, f.minute, f.second) && r.literal(" GMT") && r.at_end();
}

bool rfc850_date(std::string_view text, Fields& f) {
    Reader r(text);
    int weekday = 0;
    if (!(r.one_of(k_long_days, weekday) && r.literal(", ") && r.number(2, f.day) &&
          r.literal("-") && r.one_of(k_months, f.month) && r.literal("-") && r.number(2, f.year) &&
          r.literal(" ") && r.time_of_day(f.hour, f.minute, f.second) && r.literal(" GMT") &&
          r.at_end()))
        return false;
    // Two-digit years from 70 on are the 1900s, the others the 2000s.
    f.year += f.year < 70 ? 2000 : 1900;
    return true;
}

// The year stands last and there is no zone. In "Nov  6" the literal takes the first blank and the
// padded number the second.
bool asctime_date(std::string_view text, Fields& f) {
    Reader r(text);
    int weekday = 0;
    return r.one_of(k_days, weekday) && r.literal(" ") && r.one_of(k_months, f.month) &&
           r.literal(" ") && r.number(2, f.day, true) && r.literal(" ") &&
           r.time_of_day(f.hour, f.minute, f.second) && r.literal(" ") && r.number(4, f.year) &&
           r.at_end();
}

} // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    Fields f;
    if (!imf_fixdate(text, f) && !rfc850_date(text, f) && !asctime_date(text, f))
        return std::nullopt;
    // 60 seconds is a leap second; the month index counts from 0.
    if (f.hour > 23 || f.minute > 59 || f.second > 60)
        return std::nullopt;
    // ok() refuses days the month does not have, such as 30 February or day 0, taking leap years
    // into account.
    std::chrono::year_month_day date{std::chrono::year(f.year),
                                     std::chrono::month(static_cast<unsigned>(f.month + 1)),
                                     std::chrono::day(static_cast<unsigned>(f.day))};
    if (!date.ok())
        return std::nullopt;
    // Days before 1970 are negative. For 6 November 1994, 08:49:37: 9075 * 86400 + 31777 =
    // 784111777. A second of 60 gives the same value as the start of the next minute.
    auto days = std::chrono::sys_days(date).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::string format_http_date(std::chrono::system_clock::time_point time) {
    // floor, not a cast: a cast rounds towards zero, which before 1970 would give a later second
    // or day and a negative time of day.
    auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    auto days = std::chrono::floor<std::chrono::days>(seconds);
    std::chrono::year_month_day date(days);
    std::chrono::hh_mm_ss clock(seconds - days);
    std::chrono::weekday weekday(days);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", k_days[weekday.c_encoding()],
                       static_cast<unsigned>(date.day()),
                       k_months[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count());
}

} // namespace qv::protocol
