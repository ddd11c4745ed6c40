#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::net {

// The lowest download rate a cap may set: below it the downloads of a run, which share the cap,
// would pass under the pace a server with a mirror behind it is held to and be handed on as slow.
inline constexpr std::uint64_t k_min_rate_cap = 64 * 1024;

// A download rate as players and operators write it: a number with "KB", "MB" or "GB" (powers of
// 1024, as the progress line's MB/s; "K", "M", "G" too, letters in any case, an optional "/s"),
// or a plain number of bytes; "off" or "0" for none (0). Nothing else, nothing below
// k_min_rate_cap, nothing above 1 TB/s.
std::optional<std::uint64_t> parse_rate(std::string_view text);

// "2 MB/s", "512 KB/s", "1.5 MB/s".
std::string rate_text(std::uint64_t bytes_per_second);

// The socket receive buffer a download capped at `bytes_per_second` asks for: a quarter of a
// second of it (64 KiB to 4 MiB), so the sender keeps the cap's pace from the start instead of
// filling megabytes of buffers at once, while a link of up to about 250 ms still carries the cap.
std::uint64_t capped_receive_buffer(std::uint64_t bytes_per_second);

// Holds the downloads that share it to `bytes_per_second` together, as they write what arrived:
// each piece books its time at that rate after the ones before it, and its download waits until
// the booking ends. A pause books nothing, so no burst follows it.
class RateLimit {
public:
    explicit RateLimit(std::uint64_t bytes_per_second) : m_rate(bytes_per_second) {}

    std::uint64_t bytes_per_second() const { return m_rate; }

    // Waits until `bytes` more fit in the rate; false when `cancel` was set meanwhile.
    bool take(std::uint64_t bytes, const std::atomic<bool>* cancel = nullptr);

private:
    using Clock = std::chrono::steady_clock;
    const std::uint64_t m_rate;
    std::mutex m_lock;
    Clock::time_point m_booked_until{}; // guarded by m_lock
};

} // namespace qv::net
