#include "platform/files.hpp"
#include "platform/single_instance.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qv::platform {

namespace {
// Shared by every user of the machine, like a global named mutex. The lock, not the file, is
// the claim: the kernel drops it when the process dies, so a leftover file never blocks.
constexpr const char* k_lock_directory = "/tmp";

int open_lock_file(const std::string& path) {
    // Open an existing file read-only first: another user's file in a sticky directory may be
    // opened but not re-created, and a shared lock needs no write access.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0)
            ::fchmod(fd, 0644);
    }
    return fd;
}
} // namespace

Result<SingleInstanceGuard> SingleInstanceGuard::acquire(std::string_view name) {
    std::string path = std::string(k_lock_directory) + "/" + std::string(name) + ".lock";
    int fd = open_lock_file(path);
    if (fd < 0)
        return fail("cannot open {}: {}", path, last_system_error().message());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Error error =
            errno == EWOULDBLOCK ? Error("another instance holds " + path) : last_system_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return SingleInstanceGuard(fd);
}

SingleInstanceGuard::SingleInstanceGuard(SingleInstanceGuard&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)) {
}

SingleInstanceGuard& SingleInstanceGuard::operator=(SingleInstanceGuard&& other) noexcept {
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, -1);
    }
    return *this;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
}

void SingleInstanceGuard::release() {
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
    m_handle = -1;
}

} // namespace qv::platform
