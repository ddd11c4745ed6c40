#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qv::test {

// Collects the logger's records while alive, with the given filter (default: everything);
// restores the default filter and standard error afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::string& filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> records() const;
    // The records' texts after the "] " that ends their header.
    std::vector<std::string> messages() const;
    bool contains(const std::string& message) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_records;
};

} // namespace qv::test
