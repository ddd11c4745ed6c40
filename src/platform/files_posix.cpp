#include "base/text.hpp"
#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::platform {

namespace {
int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Has to run before another system call can overwrite errno.
std::error_code errno_code() {
    return {errno, std::generic_category()};
}

// Makes a directory entry change (a rename into it) durable; best effort.
void sync_directory(const std::filesystem::path& directory) {
    // A bare file name has an empty parent path, which stands for the current folder.
    int fd =
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
// Flushes the file at `path` (its data and size) to the disk.
Result<> flush_to_disk(const std::filesystem::path& path) {
    // A read-only descriptor is enough for fsync. O_NOFOLLOW makes a link at the name fail the
    // open instead of flushing its target, and O_NONBLOCK keeps a FIFO there from stalling it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::unexpected(last_system_error());
    // Kept aside because close() may overwrite errno before the error is returned.
    std::optional<Error> error;
    if (::fsync(fd) != 0)
        error = last_system_error();
    ::close(fd);
    if (error)
        return std::unexpected(*error);
    return {};
}
} // namespace

Error last_system_error() {
    return system_error(errno_code());
}

namespace {

// Closes `fd` and fails unless it is a regular file; clears O_NONBLOCK on one that is.
Result<> keep_if_regular(int fd, const std::filesystem::path& path) {
    struct stat info {};
    std::optional<Error> refused;
    if (::fstat(fd, &info) != 0)
        refused = last_system_error();
    else if (!S_ISREG(info.st_mode))
        refused = Error(fmt::format("{} is not a regular file", path_text(path)));
    if (refused) {
        ::close(fd);
        return std::unexpected(*refused);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {};
}

// Opens `path` with `flags` and keeps it only when it is a regular file. Without O_NONBLOCK a FIFO
// planted at the name would block the open until a writer or reader comes; the flag is cleared
// once the file is known to be regular (its reads and writes never block anyway, and none of
// them should see EAGAIN).
Result<int> open_regular(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_system_error());
    QV_TRY(keep_if_regular(fd, path));
    return fd;
}

} // namespace

Result<File> File::open_read(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(int fd, open_regular(path, O_RDONLY));
    return File(fd);
}

Result<File> File::open_append(const std::filesystem::path& path) {
    // Positioned at the end rather than opened with O_APPEND, which copy_file_range refuses.
    QV_TRY_ASSIGN(int fd, open_regular(path, O_WRONLY | O_NOFOLLOW));
    // Owned from here on, so a failing lseek still closes the descriptor.
    File file(fd);
    if (::lseek(fd, 0, SEEK_END) < 0)
        return std::unexpected(last_system_error());
    return file;
}

Result<File> File::open_update(const std::filesystem::path& path, bool wait_while_held) {
    int fd = -1;
    auto open_once = [&] {
        do {
            fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        return fd < 0 ? errno_code() : std::error_code{};
    };
    std::error_code code = wait_while_held ? retry_while_held(open_once) : open_once();
    if (code)
        return std::unexpected(is_held_error(code) ? held_file_error(path) : system_error(code));
    QV_TRY(keep_if_regular(fd, path));
    return File(fd);
}

Result<File> File::create(const std::filesystem::path& path, bool owner_only) {
    // Whatever stands at the name goes first (a link is removed, never followed); the new file is
    // then created exclusively, so a link planted in between makes the open fail, not follow it.
    std::error_code removed = retry_while_held([&] {
        return ::unlink(path.c_str()) != 0 && errno != ENOENT ? errno_code() : std::error_code{};
    });
    if (removed)
        return std::unexpected(is_held_error(removed) ? held_file_error(path)
                                                      : system_error(removed));
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    owner_only ? 0600 : 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(last_system_error());
    return File(fd);
}

void FileHandleTraits::close(Handle handle) {
    ::close(fd_of(handle));
}

void File::close() {
    m_handle.reset();
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    while (true) {
        ssize_t count = ::read(fd_of(m_handle.get()), buffer.data(), buffer.size());
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return std::unexpected(last_system_error());
    }
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    // pread leaves the file position alone, so read() is not disturbed. A short count continues
    // behind the bytes already there: with 4096 wanted and 1000 received, the next call asks for
    // 3096 at offset + 1000.
    std::size_t total = 0;
    while (total < buffer.size()) {
        ssize_t count = ::pread(fd_of(m_handle.get()), buffer.data() + total, buffer.size() - total,
                                static_cast<off_t>(offset + total));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_system_error());
        }
        if (count == 0)
            break;
        total += static_cast<std::size_t>(count);
    }
    return total;
}

Result<> File::write_all(std::span<const std::byte> bytes) {
    // write() may take fewer bytes than offered; the rest is offered again.
    while (!bytes.empty()) {
        ssize_t count = ::write(fd_of(m_handle.get()), bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_system_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

Result<> File::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t count =
            ::pwrite(fd_of(m_handle.get()), bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_system_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
    return {};
}

namespace {
// Copies up to `length` bytes inside the system from `source` at `from` to `target` at `*to`, or
// at its position when `to` is null, moving both offsets on. Returns the bytes left uncopied:
// none, or all that remain where copy_file_range cannot copy between these files (other file
// systems, an old kernel, special files), which a buffer then copies.
Result<std::uint64_t> copy_in_system(int source, off_t& from, int target, off_t* to,
                                     std::uint64_t length) {
    while (length > 0) {
        ssize_t count = ::copy_file_range(
            source, &from, target, to,
            static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{1} << 30)), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                          errno == EOPNOTSUPP || errno == EPERM))
            return length;
        if (count < 0)
            return std::unexpected(last_system_error());
        if (count == 0)
            return fail("the file to copy from ended {} bytes early", length);
        length -= static_cast<std::uint64_t>(count);
    }
    return 0;
}
} // namespace

Result<> File::append_copy(File& source, std::uint64_t offset, std::uint64_t length) {
    auto from = static_cast<off_t>(offset);
    QV_TRY_ASSIGN(std::uint64_t left, copy_in_system(fd_of(source.m_handle.get()), from,
                                                     fd_of(m_handle.get()), nullptr, length));
    if (left == 0)
        return {};
    return copy_buffered(source, static_cast<std::uint64_t>(from), left,
                         [this](std::span<const std::byte> piece) { return write_all(piece); });
}

Result<> File::copy_at(File& source, std::uint64_t offset, std::uint64_t length, std::uint64_t to) {
    auto from = static_cast<off_t>(offset);
    auto at = static_cast<off_t>(to);
    QV_TRY_ASSIGN(std::uint64_t left, copy_in_system(fd_of(source.m_handle.get()), from,
                                                     fd_of(m_handle.get()), &at, length));
    if (left == 0)
        return {};
    auto write_on = static_cast<std::uint64_t>(at);
    return copy_buffered(source, static_cast<std::uint64_t>(from), left,
                         [&](std::span<const std::byte> piece) -> Result<> {
                             QV_TRY(write_at(write_on, piece));
                             write_on += piece.size();
                             return {};
                         });
}

std::future<Result<>> File::start_sync() const {
    return std::async(std::launch::async | std::launch::deferred,
                      [fd = fd_of(m_handle.get())]() -> Result<> {
                          // fdatasync leaves out metadata not needed to read the data back, such
                          // as the modification time; sync() uses fsync, which includes it.
                          if (::fdatasync(fd) != 0)
                              return std::unexpected(last_system_error());
                          return {};
                      });
}

Result<> File::sync() {
    if (::fsync(fd_of(m_handle.get())) != 0)
        return std::unexpected(last_system_error());
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat info {};
    if (::fstat(fd_of(m_handle.get()), &info) != 0)
        return std::unexpected(last_system_error());
    return static_cast<std::uint64_t>(info.st_size);
}

Result<> File::resize(std::uint64_t size) {
    while (::ftruncate(fd_of(m_handle.get()), static_cast<off_t>(size)) != 0) {
        if (errno != EINTR)
            return std::unexpected(last_system_error());
    }
    return {};
}

Result<std::uint64_t> File::link_count() const {
    struct stat info {};
    if (::fstat(fd_of(m_handle.get()), &info) != 0)
        return std::unexpected(last_system_error());
    return static_cast<std::uint64_t>(info.st_nlink);
}

namespace {

FileStamp stamp_from(const struct stat& info) {
    auto nanoseconds = [](const struct timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return FileStamp{.size = static_cast<std::uint64_t>(info.st_size),
                     .modified_ns = nanoseconds(info.st_mtim),
                     .changed_ns = nanoseconds(info.st_ctim),
                     .device = static_cast<std::uint64_t>(info.st_dev),
                     .file_id = static_cast<std::uint64_t>(info.st_ino)};
}

} // namespace

Result<FileStamp> File::stamp() const {
    struct stat info {};
    if (::fstat(fd_of(m_handle.get()), &info) != 0)
        return std::unexpected(last_system_error());
    return stamp_from(info);
}

Result<FileStamp> stamp_of_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(last_system_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(system_error(std::make_error_code(std::errc::invalid_argument)));
    return stamp_from(info);
}

Result<FileStamp> stamp_of_plain_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(last_system_error());
    if (!S_ISREG(info.st_mode))
        return std::unexpected(system_error(std::make_error_code(std::errc::invalid_argument)));
    return stamp_from(info);
}

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    QV_TRY(flush_to_disk(from));
    // A file without its write bit is replaced all the same: a rename asks only the folder.
    std::error_code renamed = retry_while_held(
        [&] { return ::rename(from.c_str(), to.c_str()) != 0 ? errno_code() : std::error_code{}; });
    if (renamed)
        return std::unexpected(is_held_error(renamed) ? held_file_error(to)
                                                      : system_error(renamed));
    sync_directory(to.parent_path());
    return {};
}

bool is_held_error(const std::error_code& code) {
    return code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy;
}

std::vector<std::string> programs_holding(const std::filesystem::path&) {
    return {};
}

bool is_in_use(const std::filesystem::path& path) {
    // A running program's executable cannot be opened for writing (ETXTBSY).
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == ETXTBSY || errno == EBUSY;
}

Result<> check_writable_folder(const std::filesystem::path& folder) {
    std::filesystem::path shown = folder.empty() ? "." : folder;
    std::filesystem::path probe = shown / ".quorvane-write-check";
    int fd = -1;
#ifdef O_TMPFILE
    // A file without a name: nothing is left behind, whenever the patcher stops.
    fd = ::open(shown.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        probe.clear(); // the folder's own answer
#endif
    if (fd < 0 && !probe.empty()) {
        ::unlink(probe.c_str());
        fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::unlink(probe.c_str());
    }
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno != EACCES && errno != EPERM && errno != EROFS)
        return {};
    std::error_code code;
    return std::unexpected(
        unwritable_folder_error(folder.empty() ? std::filesystem::current_path(code) : folder));
}

Result<> allow_running(const std::filesystem::path& path) {
    struct stat info {};
    // Each read bit moved two places right is the execute bit of the same class: 0640 has the read
    // bits 0440, which give 0110, so the result is 0750. The mask 07777 drops the file type bits.
    if (::stat(path.c_str(), &info) != 0 ||
        ::chmod(path.c_str(), (info.st_mode & 07777) | ((info.st_mode & 0444) >> 2)) != 0)
        return std::unexpected(last_system_error());
    return {};
}

Result<> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat info {};
    if (::stat(from.c_str(), &info) != 0 || ::chmod(to.c_str(), info.st_mode & 07777) != 0)
        return std::unexpected(last_system_error());
    return {};
}

Result<> hard_link_or_copy(const std::filesystem::path& target, const std::filesystem::path& link) {
    // link() fails on a name that exists, so the old entry has to go first; a missing one is fine.
    if (::unlink(link.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(last_system_error());
    if (::link(target.c_str(), link.c_str()) == 0)
        return {};
    return copy_to_new_file(target, link);
}

namespace {

// The folder that holds `path`, reached from `root` one folder at a time, each opened without
// following a link: a folder swapped for a link cannot redirect what is done in the folder
// opened.
struct ParentBelow {
    UniqueHandle<FileHandleTraits> folder;
    std::filesystem::path name; // of `path` in that folder
    bool missing = false;       // a folder on the way does not exist (or is no folder)
    std::filesystem::path link; // the folder on the way that is a link, when one is
    std::error_code code;       // what else went wrong
};

ParentBelow open_parent_below(const std::filesystem::path& root,
                              const std::filesystem::path& path) {
    ParentBelow parent;
    auto relative = relative_below(root, path);
    if (!relative) {
        parent.code = std::make_error_code(std::errc::invalid_argument);
        return parent;
    }
    parent.folder.reset(
        ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.folder.valid()) {
        parent.missing = errno == ENOENT || errno == ENOTDIR;
        parent.code = parent.missing ? std::error_code{} : errno_code();
        return parent;
    }
    std::filesystem::path reached = root;
    for (auto part = relative->begin(); part != relative->end();) {
        std::filesystem::path name = *part;
        if (++part == relative->end()) {
            parent.name = std::move(name);
            break;
        }
        reached /= name;
        int next = ::openat(fd_of(parent.folder.get()), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            std::error_code code = errno_code();
            struct stat info {};
            if (::fstatat(fd_of(parent.folder.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                S_ISLNK(info.st_mode)) {
                parent.link = reached;
                parent.code = std::make_error_code(std::errc::too_many_symbolic_link_levels);
            } else if (code == std::errc::no_such_file_or_directory ||
                       code == std::errc::not_a_directory) {
                parent.missing = true;
            } else {
                parent.code = code;
            }
            parent.folder.reset();
            return parent;
        }
        parent.folder.reset(next);
    }
    return parent;
}

} // namespace

Result<> refuse_linked_folders(const std::filesystem::path& root,
                               const std::filesystem::path& path) {
    QV_TRY(relative_below(root, path));
    ParentBelow parent = open_parent_below(root, path);
    if (!parent.link.empty())
        return std::unexpected(linked_folder_error(parent.link, path));
    if (parent.code)
        return fail("Cannot open the folders of {}: {}", path_text(path), error_text(parent.code));
    return {};
}

bool remove_below(const std::filesystem::path& root, const std::filesystem::path& path,
                  std::error_code& code) {
    ParentBelow parent = open_parent_below(root, path);
    code = parent.code;
    if (parent.missing || code)
        return false;
    int folder = fd_of(parent.folder.get());
    std::error_code failed = retry_while_held([&] {
        return ::unlinkat(folder, parent.name.c_str(), 0) != 0 ? errno_code() : std::error_code{};
    });
    if (!failed)
        return true;
    errno = failed.value();
    // A folder is removed as a folder (Linux answers EISDIR, POSIX allows EPERM).
    if ((errno == EISDIR || errno == EPERM) &&
        ::unlinkat(folder, parent.name.c_str(), AT_REMOVEDIR) == 0)
        return true;
    if (errno == ENOTEMPTY || errno == EEXIST)
        failed = errno_code();
    if (failed != std::errc::no_such_file_or_directory)
        code = failed;
    return false;
}

bool readable_by_others(const std::filesystem::path& path) {
    struct stat info {};
    // A file whose status cannot be read counts as not readable by others. Mode 0640 gives true,
    // 0600 false.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

} // namespace qv::platform
