#include "base/text.hpp"
#include "platform/files.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <windows.h>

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
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE,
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

Error last_system_error() {
    return system_error({static_cast<int>(::GetLastError()), std::system_category()});
}

Result<File> File::open_read(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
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
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

Result<File> File::create(const std::filesystem::path& path, bool /*owner_only*/) {
    // Whatever stands at the name goes first: a symbolic link or a junction is removed itself,
    // never followed. The new file is then created exclusively, without following a link planted
    // in between.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                              ::RemoveDirectoryW(path.c_str()))
                           : ::DeleteFileW(path.c_str());
        if (!removed && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            return fail("{} is a folder", path_text(path));
        if (!removed)
            return std::unexpected(last_system_error());
    }
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_system_error());
    return File(value_of(handle));
}

void FileHandleTraits::close(Handle handle) {
    ::CloseHandle(handle_of(handle));
}

void File::close() {
    m_handle.reset();
}

Result<std::size_t> File::read(std::span<std::byte> buffer) {
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    DWORD count = 0;
    if (!::ReadFile(handle_of(m_handle.get()), buffer.data(), wanted, &count, nullptr))
        return std::unexpected(last_system_error());
    return static_cast<std::size_t>(count);
}

namespace {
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
    nothing_to_wait_for.set_value({});
    return nothing_to_wait_for.get_future();
}

Result<> File::sync() {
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

Result<FileStamp> File::stamp() const {
    HANDLE handle = handle_of(m_handle.get());
    BY_HANDLE_FILE_INFORMATION information{};
    FILE_BASIC_INFO times{};
    if (!::GetFileInformationByHandle(handle, &information) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times))
        return std::unexpected(last_system_error());
    // 100 ns ticks since 1601 to nanoseconds since 1970.
    constexpr std::int64_t k_ticks_to_1970 = 116444736000000000;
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

Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    QV_TRY(flush_to_disk(from));
    if (!::MoveFileExW(from.c_str(), to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return std::unexpected(last_system_error());
    return {};
}

Result<> allow_running(const std::filesystem::path&) {
    return {};
}

Result<> copy_permissions(const std::filesystem::path&, const std::filesystem::path&) {
    // A new file inherits the folder's access rights, as the replaced file did.
    return {};
}

Result<> hard_link_or_copy(const std::filesystem::path& target, const std::filesystem::path& link) {
    if (!::DeleteFileW(link.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        return std::unexpected(last_system_error());
    if (::CreateHardLinkW(link.c_str(), target.c_str(), nullptr))
        return {};
    return copy_to_new_file(target, link);
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    // The mapping keeps the file open: the file's own handle closes on every way out.
    UniqueHandle<FileHandleTraits> file(
        value_of(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.valid())
        return std::unexpected(last_system_error());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(file.get()), &size))
        return std::unexpected(last_system_error());
    if (size.QuadPart == 0)
        return MappedFile(View{});
    HANDLE mapping =
        ::CreateFileMappingW(handle_of(file.get()), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr)
        return std::unexpected(last_system_error());
    void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    if (view == nullptr) {
        Error error = last_system_error();
        ::CloseHandle(mapping);
        return std::unexpected(error);
    }
    return MappedFile(View{static_cast<const std::uint8_t*>(view),
                           static_cast<std::size_t>(size.QuadPart), value_of(mapping)});
}

void MappedFile::ViewTraits::close(Handle view) {
    if (view.data != nullptr)
        ::UnmapViewOfFile(view.data);
    if (view.mapping != 0)
        ::CloseHandle(handle_of(view.mapping));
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
    HANDLE search = ::FindFirstFileW(folder.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return true;
    ::FindClose(search);
    return !IsReparseTagMicrosoft(found.dwReserved0) ||
           IsReparseTagNameSurrogate(found.dwReserved0);
}

bool is_not_found(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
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
        DWORD attributes = ::GetFileAttributesW(reached.c_str());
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
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    bool removed = attributes != INVALID_FILE_ATTRIBUTES &&
                   ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                                 : ::DeleteFileW(path.c_str()));
    if (removed)
        return true;
    if (DWORD error = ::GetLastError(); !is_not_found(error))
        code = {static_cast<int>(error), std::system_category()};
    return false;
}

bool readable_by_others(const std::filesystem::path&) {
    return false;
}

} // namespace qv::platform
