/*
 * Routes the logger's records into a vector for the lifetime of one object. The sink can run on
 * any thread that logs, so a mutex guards the vector, and readers work on copies.
 */
#include "support/log_capture.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace qv::test {

LogCapture::LogCapture(const std::string& filter) {
    log::init({.filter_spec = filter, .style = "never", .stderr_is_terminal = false});
    log::set_sink([this](std::string_view record) {
        // The record is only a view, so its text is copied into the vector.
        std::lock_guard lock(m_mutex);
        m_records.emplace_back(record);
    });
}

LogCapture::~LogCapture() {
    // The sink holds a pointer to this object, so it is removed before the members go away.
    log::set_sink({});
    log::init({});
}

std::vector<std::string> LogCapture::records() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> messages;
    // Walks a copy, so the lock is not held while the texts are cut: "[x] hello\n" gives "hello".
    for (const std::string& record : records()) {
        auto end = record.find("] ");
        std::string message = record.substr(end + 2);
        if (!message.empty() && message.back() == '\n')
            message.pop_back();
        messages.push_back(message);
    }
    return messages;
}

bool LogCapture::contains(const std::string& message) const {
    // Compares whole messages; a part of one does not count.
    return std::ranges::count(messages(), message) > 0;
}

} // namespace qv::test
