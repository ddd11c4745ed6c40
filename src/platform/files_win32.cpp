#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/long_paths.hpp"
#include "platform/win32_text.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>

namespace qv::platform {

namespace {
HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}
std::intptr_t value_of(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

} // namespace

Error last_system_error();

namespace {
// Flushes the file at `path` to the disk (FlushFileBuffers needs write access). A file that
// cannot be opened for writing, such as the running patcher's own image, holds nothing we wrote
// and left unflushed: it is moved as it is.
Result<> flush_to_disk(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED)
            return {};
        return std::unexpected(last_system_error());
    }
    std::optional<Error> error;
    if (!::FlushFileBuffers(handle))
        error = last_system_error();
    ::CloseHandle(handle);
    if (error)
        return std::unexpected(*error);
    return {};
}
} // namespace

// Has to follow the failed call directly: the last error belongs to the thread, and later calls
// may change it.
Error last_system_error() {
    return system_error({static_cast<int>(::GetLastError()), std::system_category()});
}

Result<File> File::open_read(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(long_path_form(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_system_error());
    File file(value_of(handle));
    // Pipes, consoles and devices are not files to read whole.
    if (::GetFileType(handle) != FILE_TYPE_DISK)
        return fail("{} is not a regular file", path_text(path));
    return file;
}

Result<File> File::open_append(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_system_error());
    File file(value_of(handle));
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return fail("{} is not a regular file", path_text(path));
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(handle, end, nullptr, FILE_END))
        return std::unexpected(last_system_error());
    return file;
}

Result<File> File::open_update(const std::filesystem::path& path, bool wait_while_held) {
    // Readers may share it; no other program may write it while it is changed in place.
    HANDLE handle = INVALID_HANDLE_VALUE;
    auto open_once = [&] {
        handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return handle == INVALID_HANDLE_VALUE
                   ? std::error_code(static_cast<int>(::GetLastError()), std::system_category())
                   : std::error_code{};
    };
    std::error_code code = wait_while_held ? retry_while_held(open_once) : open_once();
    if (code)
        return std::unexpected(is_held_error(code) ? held_file_error(path) : system_error(code));
    File file(value_of(handle));
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(handle, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return fail("{} is not a regular file", path_text(path));
    return file;
}

namespace {

bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::error_code win32_code(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

// The patcher replaces and removes only the files it is told to; a read-only attribute on one
// of them (set by a backup tool or a player's `attrib +r`) would refuse it for good. Clears it
// and says whether there was one.
bool clear_read_only(const std::filesystem::path& path) {
    DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
           ::SetFileAttributesW(long_path_form(path).c_str(),
                                attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

// Runs `call` (a system call answering success) once more after clearing the read-only
// attribute of `path` when it was refused access; answers the error of the last call.
template <class Call>
std::error_code call_clearing_read_only(const std::filesystem::path& path, Call call) {
    if (call())
        return {};
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED && clear_read_only(path)) {
        if (call())
            return {};
        code = ::GetLastError();
    }
    return win32_code(code);
}

// Deletes the file at `path` (a file link itself), waiting while it is held; answers the error.
std::error_code delete_file(const std::filesystem::path& path) {
    return retry_while_held([&] {
        return call_clearing_read_only(
            path, [&] { return ::DeleteFileW(long_path_form(path).c_str()) != 0; });
    });
}

// The error of an operation on `path` that failed with `code`. Access denied in a folder the user
// cannot write is no holder's doing, and is said to be that.
Error file_error(const std::filesystem::path& path, const std::error_code& code) {
    if (!is_held_error(code))
        return system_error(code);
    if (code.value() == ERROR_ACCESS_DENIED) {
        if (auto writable = check_writable_folder(path.parent_path()); !writable)
            return writable.error();
    }
    return held_file_error(path);
}

} // namespace

Result<File> File::create(const std::filesystem::path& path, bool /*owner_only*/) {
    // Whatever stands at the name goes first: a symbolic link or a junction is removed itself,
    // never followed. The new file is then created exclusively, without following a link planted
    // in between.
    DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_folder && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            return fail("{} is a folder", path_text(path));
        if (is_folder && !::RemoveDirectoryW(long_path_form(path).c_str()))
            return std::unexpected(last_system_error());
        if (!is_folder) {
            if (std::error_code code = delete_file(path); code && !is_not_found(code.value()))
                return std::unexpected(file_error(path, code));
        }
    }
    // A file deleted while another program still has it open keeps its name until that program
    // closes it: the name is refused (access denied) meanwhile, and waited for.
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::error_code code = retry_while_held([&] {
        handle = ::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return handle == INVALID_HANDLE_VALUE ? win32_code(::GetLastError()) : std::error_code{};
    });
    if (code)
        return std::unexpected(file_error(path, code));
    return File(value_of(handle));
}

void FileHandleTraits::close(Handle handle) {
    ::CloseHandle(handle_of(handle));
}

void File::close() {
    m_handle.reset();
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    // One call delivers at most 1 GiB, so a caller that needs a longer buffer filled has to loop
    // until it gets 0.
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD count = 0;
    if (!::ReadFile(handle_of(m_handle.get()), buffer.data(), wanted, &count, nullptr))
        return std::unexpected(last_system_error());
    return static_cast<std::size_t>(count);
}

namespace {
// Splits a 64-bit offset into the two 32-bit halves ReadFile expects: 5 GiB, 0x140000000, becomes
// Offset 0x40000000 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}
} // namespace

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    std::size_t total = 0;
    while (total < buffer.size()) {
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - total, 1u << 30));
        DWORD count = 0;
        OVERLAPPED overlapped = at_offset(offset + total);
        if (!::ReadFile(handle_of(m_handle.get()), buffer.data() + total, wanted, &count,
                        &overlapped)) {
            // A read at an explicit offset at or behind the end can fail with this code instead of
            // delivering 0 bytes; either way the bytes gathered so far are returned.
            if (::GetLastError() == ERROR_HANDLE_EOF)
                break;
            return std::unexpected(last_system_error());
        }
        if (count == 0)
            break;
        total += count;
    }
    return total;
}

Result<> File::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        if (!::WriteFile(handle_of(m_handle.get()), bytes.data(), wanted, &count, nullptr))
            return std::unexpected(last_system_error());
        bytes = bytes.subspan(count);
    }
    return {};
}

Result<> File::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        OVERLAPPED overlapped = at_offset(offset);
        if (!::WriteFile(handle_of(m_handle.get()), bytes.data(), wanted, &count, &overlapped))
            return std::unexpected(last_system_error());
        bytes = bytes.subspan(count);
        offset += count;
    }
    return {};
}

Result<> File::append_copy(File& source, std::uint64_t offset, std::uint64_t length) {
    return copy_buffered(source, offset, length,
                         [this](std::span<const std::byte> piece) { return write_all(piece); });
}

Result<> File::copy_at(File& source, std::uint64_t offset, std::uint64_t length, std::uint64_t to) {
    return copy_buffered(source, offset, length, [&](std::span<const std::byte> piece) -> Result<> {
        QV_TRY(write_at(to, piece));
        to += piece.size();
        return {};
    });
}

std::future<Result<>> File::start_sync() const {
    // FlushFileBuffers would hold up every write on the handle until it ends; Windows writes
    // cached data out on its own schedule meanwhile.
    std::promise<Result<>> nothing_to_wait_for;
    // The future keeps the shared state with its value after the promise is gone, so waiting on it
    // returns at once.
    nothing_to_wait_for.set_value({});
    return nothing_to_wait_for.get_future();
}

Result<> File::sync() {
    // FlushFileBuffers needs a handle with write access, so this fails on a File from open_read.
    if (!::FlushFileBuffers(handle_of(m_handle.get())))
        return std::unexpected(last_system_error());
    return {};
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(m_handle.get()), &size))
        return std::unexpected(last_system_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<> File::resize(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(m_handle.get()), FileEndOfFileInfo, &end,
                                      sizeof end))
        return std::unexpected(last_system_error());
    return {};
}

Result<std::uint64_t> File::link_count() const {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(handle_of(m_handle.get()), &information))
        return std::unexpected(last_system_error());
    return std::uint64_t{information.nNumberOfLinks};
}

Result<FileStamp> File::stamp() const {
    HANDLE handle = handle_of(m_handle.get());
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO times{};
    // Two queries because neither has everything: size, volume and index come from the first, the
    // change time from FILE_BASIC_INFO.
    if (!::GetFileInformationByHandle(handle, &information) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times))
        return std::unexpected(last_system_error());
    // 100 ns ticks since 1601 to nanoseconds since 1970.
    constexpr std::int64_t k_ticks_to_1970 = 116444736000000000;
    // One second after the start of 1970 is 116444736010000000 ticks; less the constant that
    // leaves 10000000, and times 100 it gives 1000000000 ns.
    auto nanoseconds = [](const LARGE_INTEGER& ticks) {
        return (ticks.QuadPart - k_ticks_to_1970) * 100;
    };
    return FileStamp{
        .size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
        .modified_ns = nanoseconds(times.LastWriteTime),
        .changed_ns = nanoseconds(times.ChangeTime),
        .device = information.dwVolumeSerialNumber,
        .file_id = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// Windows tells a file's identity (volume and file index) only through an open handle.
Result<FileStamp> stamp_of_file(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(File file, File::open_read(path));
    return file.stamp();
}

Result<FileStamp> stamp_of_plain_file(const std::filesystem::path& path) {
    std::error_code code;
    auto status = std::filesystem::symlink_status(long_path_form(path), code);
    if (code)
        return std::unexpected(system_error(code));
    if (status.type() != std::filesystem::file_type::regular)
        return std::unexpected(system_error(std::make_error_code(std::errc::invalid_argument)));
    return stamp_of_file(path);
}

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    QV_TRY(flush_to_disk(from));
    std::error_code code = retry_while_held([&] {
        return call_clearing_read_only(to, [&] {
            return ::MoveFileExW(long_path_form(from).c_str(), long_path_form(to).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        });
    });
    if (!code)
        return {};
    // The file that replaces is the patcher's own; the one replaced is what others hold.
    return std::unexpected(file_error(
        programs_holding(to).empty() && !programs_holding(from).empty() ? from : to, code));
}

bool is_held_error(const std::error_code& code) {
    if (code.category() != std::system_category())
        return false;
    switch (code.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_USER_MAPPED_FILE:
        return true;
    default:
        return false;
    }
}

std::vector<std::string> programs_holding(const std::filesystem::path& path) {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS)
        return {};
    std::vector<std::string> names;
    LPCWSTR files[] = {path.c_str()};
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    std::vector<RM_PROCESS_INFO> processes;
    if (::RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
        DWORD listed = ERROR_MORE_DATA;
        // The list may grow between the two calls: asked again while it does.
        for (int attempt = 0; attempt < 3 && listed == ERROR_MORE_DATA; ++attempt) {
            processes.resize(needed);
            count = needed;
            listed = ::RmGetList(session, &needed, &count, processes.data(), &reasons);
        }
        if (listed == ERROR_SUCCESS) {
            for (UINT i = 0; i < count && i < processes.size(); ++i)
                names.push_back(win32::narrow(processes[i].strAppName));
        }
    }
    ::RmEndSession(session);
    std::erase_if(names, [](const std::string& name) { return name.empty(); });
    return names;
}

bool is_in_use(const std::filesystem::path& path) {
    // A running program's executable and a file opened without sharing refuse a writer.
    HANDLE handle = ::CreateFileW(long_path_form(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return false;
    }
    DWORD code = ::GetLastError();
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
           (code == ERROR_ACCESS_DENIED && !programs_holding(path).empty());
}

Result<> check_writable_folder(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::path shown = folder.empty() ? std::filesystem::current_path(ignored) : folder;
    std::filesystem::path probe = shown / L".quorvane-write-check";
    ::DeleteFileW(long_path_form(probe).c_str());
    HANDLE handle =
        ::CreateFileW(long_path_form(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return {};
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED)
        return {};
    return std::unexpected(unwritable_folder_error(shown));
}

Result<> allow_running(const std::filesystem::path&) {
    return {};
}

Result<> copy_permissions(const std::filesystem::path&, const std::filesystem::path&) {
    // A new file inherits the folder's access rights, as the replaced file did.
    return {};
}

Result<> hard_link_or_copy(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (!::DeleteFileW(long_path_form(link).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return std::unexpected(last_system_error());
    if (::CreateHardLinkW(long_path_form(link).c_str(), long_path_form(target).c_str(), nullptr))
        return {};
    return copy_to_new_file(target, link);
}

namespace {

// Whether the folder at `folder`, with these attributes, may lead elsewhere: every reparse point
// but Microsoft's own that are no name surrogate. Those (the placeholders of cloud-synced
// folders, say) hold their files where they stand; symbolic links, junctions and mount points
// are name surrogates, and a tag that cannot be read or is none of Microsoft's (Wine reports a
// Unix symbolic link with the tag 0) is taken for a link.
bool leads_elsewhere(const std::filesystem::path& folder, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(long_path_form(folder).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    ::FindClose(search);
    return !IsReparseTagMicrosoft(found.dwReserved0) ||
           IsReparseTagNameSurrogate(found.dwReserved0);
}

} // namespace

Result<> refuse_linked_folders(const std::filesystem::path& root,
                               const std::filesystem::path& path) {
    QV_TRY_ASSIGN(std::filesystem::path relative, relative_below(root, path));
    std::filesystem::path reached = root;
    for (auto part = relative.begin(); part != relative.end();) {
        reached /= *part;
        if (++part == relative.end())
            break;
        DWORD attributes = ::GetFileAttributesW(long_path_form(reached).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (is_not_found(::GetLastError()))
                return {}; // made as a folder when it is needed
            return fail("Cannot open the folders of {}: {}", path_text(path), last_system_error());
        }
        if (leads_elsewhere(reached, attributes))
            return std::unexpected(linked_folder_error(reached, path));
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            return {}; // no folder: what is written there fails on its own
    }
    return {};
}

bool remove_below(const std::filesystem::path& root, const std::filesystem::path& path,
                  std::error_code& code) {
    code.clear();
    if (!refuse_linked_folders(root, path)) {
        code = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return false;
    }
    // A link at the name is removed itself: RemoveDirectoryW removes a folder link or junction,
    // DeleteFileW a file link.
    DWORD attributes = ::GetFileAttributesW(long_path_form(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (DWORD error = ::GetLastError(); !is_not_found(error))
            code = win32_code(error);
        return false;
    }
    std::error_code failed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
            ? (::RemoveDirectoryW(long_path_form(path).c_str()) ? std::error_code{}
                                                                : win32_code(::GetLastError()))
            : delete_file(path);
    if (!failed)
        return true;
    if (!is_not_found(static_cast<DWORD>(failed.value())))
        code = failed;
    return false;
}

bool readable_by_others(const std::filesystem::path&) {
    return false;
}

} // namespace qv::platform
