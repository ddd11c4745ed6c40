/*
 * Keeps a single progress line on the terminal while log records pass through the same stream.
 * Updates and records both take the mutex, erase what is shown, and draw the line again from the
 * stored label and counts. Work begins with a new label, and an empty label or a zero total means
 * that there is nothing to draw.
 */
#include "progress_line.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/console.hpp"

#include <cstdio>
#include <fmt/format.h>

namespace qv::tool {

namespace {

constexpr auto k_redraw_interval = std::chrono::milliseconds(100);
// Labels are cut to this many bytes, so that the line fits a narrow console and "\r" reaches its
// start.
constexpr std::size_t k_label_width = 36;

} // namespace

ProgressLine::ProgressLine() : m_enabled(platform::stderr_is_terminal()) {
    if (!m_enabled)
        return;
    // The sink takes m_mutex, which is not recursive, so code that holds the lock must not log.
    log::set_sink([this](std::string_view record) {
        std::lock_guard lock(m_mutex);
        erase_locked();
        std::fwrite(record.data(), 1, record.size(), stderr);
        draw_locked();
    });
}

ProgressLine::~ProgressLine() {
    if (!m_enabled)
        return;
    // The sink holds `this`, so it is taken out before the members go.
    log::set_sink({});
    clear();
}

void ProgressLine::start(std::string label) {
    if (label.size() > k_label_width) {
        // A label of 40 bytes is cut at 40 - 36 + 3 = 7: its last 33 bytes stay, and the dots
        // bring it back to 36.
        std::size_t cut = label.size() - k_label_width + 3;
        while (cut < label.size() && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80)
            ++cut; // not inside a UTF-8 sequence
        label = "..." + label.substr(cut);
    }
    std::lock_guard lock(m_mutex);
    m_label = std::move(label);
    // The zero total keeps a log record from drawing the new label before its first update, and
    // the reset m_drawn lets that update draw without waiting.
    m_done = m_total = 0;
    m_started = std::chrono::steady_clock::now();
    m_drawn = {};
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
    if (!m_enabled)
        return;
    std::lock_guard lock(m_mutex);
    m_done = done;
    m_total = total;
    auto now = std::chrono::steady_clock::now();
    // The last update is drawn however soon it comes, so the line can reach 100%.
    if (now - m_drawn < k_redraw_interval && done < total)
        return;
    m_drawn = now;
    erase_locked();
    draw_locked();
}

WorkProgress ProgressLine::reporter() {
    // The callback holds `this`: the ProgressLine must outlive the work it is given to.
    return [this](std::uint64_t done, std::uint64_t total) { update(done, total); };
}

void ProgressLine::clear() {
    if (!m_enabled)
        return;
    std::lock_guard lock(m_mutex);
    erase_locked();
    m_label.clear();
}

void ProgressLine::draw_locked() {
    // The zero check also guards the division for the percentage, which rounds down: 199 of 200
    // shows 99%.
    if (m_label.empty() || m_total == 0)
        return;
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    std::string rate =
        seconds > 0.2 ? "  " + size_text(m_done / seconds, 2, SizeUnit::Binary) + "/s" : "";
    m_shown = fmt::format("{}  {:3}%  {} of {}{}", m_label, m_done * 100 / m_total,
                          size_text(static_cast<double>(m_done), 2, SizeUnit::Binary),
                          size_text(static_cast<double>(m_total), 2, SizeUnit::Binary), rate);
    std::fprintf(stderr, "%s", m_shown.c_str());
    std::fflush(stderr);
}

void ProgressLine::erase_locked() {
    if (m_shown.empty())
        return;
    // Blanks rather than an escape sequence: every console understands them.
    std::fprintf(stderr, "\r%s\r", std::string(m_shown.size(), ' ').c_str());
    std::fflush(stderr);
    m_shown.clear();
}

} // namespace qv::tool
