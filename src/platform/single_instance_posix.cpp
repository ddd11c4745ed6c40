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

// Opens the lock file, or says why it cannot serve as one. Never blocks: another user may have
// put a FIFO or a device at the name.
Result<int> open_lock_file(const std::string& path) {
    // Open an existing file read-only first: another user's file in a sticky directory may be
    // opened but not re-created, and a shared lock needs no write access.
    constexpr int k_flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), k_flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), k_flags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0)
            ::fchmod(fd, 0644);
    }
    if (fd < 0)
        return fail("cannot open the lock file {}: {}", path, last_system_error().message());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("the lock file {} is not a regular file; remove it to start the patcher", path);
    }
    return fd;
}
} // namespace

std::expected<SingleInstanceGuard, InstanceRefusal>
SingleInstanceGuard::acquire(std::string_view name) {
    std::string path = std::string(k_lock_directory) + "/" + std::string(name) + ".lock";
    auto fd = open_lock_file(path);
    if (!fd)
        return std::unexpected(InstanceRefusal{.another_instance = false, .error = fd.error()});
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        InstanceRefusal refusal{.another_instance = errno == EWOULDBLOCK,
                                .error = errno == EWOULDBLOCK
                                             ? Error("another instance holds " + path)
                                             : last_system_error()};
        ::close(*fd);
        return std::unexpected(refusal);
    }
    return SingleInstanceGuard(*fd);
}

SingleInstanceGuard::Traits::Handle SingleInstanceGuard::Traits::invalid() {
    return -1;
}

void SingleInstanceGuard::Traits::close(Handle handle) {
    ::close(static_cast<int>(handle));
}

} // namespace qv::platform
