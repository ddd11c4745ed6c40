/*
 * Reads and writes download rates as text, sizes the receive buffer of a capped download, and
 * paces the downloads that share one RateLimit. Callers of take() book back-to-back time slots
 * under a mutex, then sleep outside it until their own slot ends, so a waiting download never
 * keeps another from booking.
 */
#include "net/rate_limit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <thread>

namespace qv::net {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The unit's multiplier ("", "k", "kb", "m", "mb", "g", "gb", lower case); 0 for none of them.
std::uint64_t unit_multiplier(std::string_view unit) {
    // Only a two-letter unit loses its "b"; a lone "b" reaches the switch and gives 0, so
    // "100000b" is refused.
    if (unit.ends_with("b") && unit.size() == 2)
        unit.remove_suffix(1);
    if (unit.empty())
        return 1;
    if (unit.size() != 1)
        return 0;
    switch (unit.front()) {
    case 'k':
        return 1024;
    case 'm':
        return 1024 * 1024;
    case 'g':
        return 1024 * 1024 * 1024;
    default:
        return 0;
    }
}

} // namespace

std::optional<std::uint64_t> parse_rate(std::string_view text) {
    std::string lowered;
    for (char c : text)
        lowered += lower(c);
    std::string_view rest = lowered;
    if (rest == "off" || rest == "0")
        return 0;
    if (rest.ends_with("/s"))
        rest.remove_suffix(2);
    std::size_t digits = 0;
    while (digits < rest.size() &&
           ((rest[digits] >= '0' && rest[digits] <= '9') || (rest[digits] == '.' && digits > 0)))
        ++digits;
    std::string_view number = rest.substr(0, digits);
    // from_chars stops at a second dot and still reports success, so without this check "1.5.2"
    // would pass as 1.5.
    if (number.empty() || number.size() > 12 || std::ranges::count(number, '.') > 1 ||
        number.back() == '.')
        return std::nullopt;
    std::uint64_t multiplier = unit_multiplier(rest.substr(digits));
    if (multiplier == 0)
        return std::nullopt;
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc())
        return std::nullopt;
    // "1.5m" gives 1.5 * 1048576 = 1572864; "63k" gives 64512, below the 65536 minimum, and is
    // refused.
    value *= static_cast<double>(multiplier);
    if (value < static_cast<double>(k_min_rate_cap) || value > 1024.0 * 1024 * 1024 * 1024)
        return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(value));
}

std::string rate_text(std::uint64_t bytes_per_second) {
    auto value = static_cast<double>(bytes_per_second);
    if (bytes_per_second >= 1024 * 1024 * 1024)
        return fmt::format("{:g} GB/s", std::round(value / (1024.0 * 1024 * 1024) * 100) / 100);
    if (bytes_per_second >= 1024 * 1024)
        return fmt::format("{:g} MB/s", std::round(value / (1024.0 * 1024) * 100) / 100);
    return fmt::format("{:g} KB/s", std::round(value / 1024.0 * 100) / 100);
}

std::uint64_t capped_receive_buffer(std::uint64_t bytes_per_second) {
    // 1 MB/s asks for 256 KiB; 64 KB/s would give 16 KiB and is raised to 64 KiB.
    return std::clamp<std::uint64_t>(bytes_per_second / 4, 64 * 1024, 4 * 1024 * 1024);
}

bool RateLimit::take(std::uint64_t bytes, const std::atomic<bool>* cancel) {
    Clock::time_point until;
    {
        std::lock_guard lock(m_lock);
        auto booked = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / static_cast<double>(m_rate)));
        // At 1 MiB/s, two 512 KiB pieces booked together end after 0.5 s and 1 s. After a pause
        // the old end lies in the past, so the slot starts now.
        m_booked_until = std::max(m_booked_until, Clock::now()) + booked;
        until = m_booked_until;
    }
    // Waited in short steps, so a stop request is heeded within a tenth of a second.
    constexpr auto step = std::chrono::milliseconds(100);
    while (Clock::now() < until) {
        if (cancel != nullptr && cancel->load())
            return false;
        std::this_thread::sleep_until(std::min(until, Clock::now() + step));
    }
    // Asked once more, since the flag may have been set during the last sleep.
    return cancel == nullptr || !cancel->load();
}

} // namespace qv::net
