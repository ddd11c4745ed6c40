#pragma once

#include "base/work_progress.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qv::tool {

// One line on standard error, rewritten as long work advances ("Hashing data.grf  42%  1.21 of
// 2.87 GiB  310.5 MiB/s") and cleared when the work is done; log records are written above it.
// Only when standard error is a terminal: otherwise it prints nothing at all.
class ProgressLine {
public:
    ProgressLine();
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Starts a new piece of work under `label`: its own percentage and rate.
    void start(std::string label);
    void update(std::uint64_t done, std::uint64_t total);
    // update() for the work library functions do.
    WorkProgress reporter();
    // Clears the line.
    void clear();

private:
    void draw_locked();
    void erase_locked();

    bool m_enabled;
    std::mutex m_mutex;
    std::string m_label;
    std::string m_shown; // what the line holds now
    std::uint64_t m_done = 0, m_total = 0;
    std::chrono::steady_clock::time_point m_started, m_drawn;
};

} // namespace qv::tool
