#pragma once

#include <filesystem>
#include <sys/types.h>

namespace qv::test {

// `quorvane-tool serve FOLDER --config CONFIG` running in its own process until destroyed, on
// `port` or (0) on any free one.
class ServeProcess {
public:
    ServeProcess(const std::filesystem::path& tool, const std::filesystem::path& folder,
                 const std::filesystem::path& config, int port = 0);
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    int port() const { return m_port; }

private:
    pid_t m_pid = 0;
    int m_port = 0;
};

} // namespace qv::test
