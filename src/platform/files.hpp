#pragma once

#include "base/error.hpp"
#include "platform/unique_handle.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qv::platform {

// The operating system's text for an error, without the numeric code.
std::string error_text(const std::error_code& code);
Error system_error(const std::error_code& code);
// The error of the last failed system call of this thread.
Error last_system_error();

// What tells one version of a file from another without reading it: its size, modification and
// change times (nanoseconds since 1970 where the system keeps them) and its identity (POSIX:
// device and inode; Windows: volume serial number and file index).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;

    bool operator==(const FileStamp&) const = default;
};

// A file descriptor (POSIX) or HANDLE (Windows) as a number, -1 for none on both (the value of
// INVALID_HANDLE_VALUE).
struct FileHandleTraits {
    using Handle = std::intptr_t;
    static Handle invalid() { return -1; }
    static void close(Handle handle);
};

// An open file, closed when destroyed. Reads and writes go straight to the system.
class File {
public:
    // Opens a regular file for reading. Anything else at the name (a folder, a FIFO, a device)
    // is refused at once, without waiting for a writer.
    static Result<File> open_read(const std::filesystem::path& path);
    // A new file for writing. Whatever stands at the name is removed first (a link is removed,
    // never followed) and the file is then created exclusively, so a link planted at a temporary
    // name can never redirect the write to a file elsewhere. `owner_only` makes it readable by
    // its owner alone from the start (POSIX mode 0600; on Windows the folder's access rules
    // apply). What stands at the name is removed as remove_below removes it (waited for when
    // held, removed when read-only).
    static Result<File> create(const std::filesystem::path& path, bool owner_only = false);
    // An existing regular file (never one reached through a link) opened to write at its end.
    static Result<File> open_append(const std::filesystem::path& path);
    // An existing regular file (never one reached through a link) opened to read and to write
    // at offsets, its bytes kept, which no other program may write meanwhile (Windows: writes
    // not shared). A file another program holds is refused at once, or with `wait_while_held`
    // waited for (HeldFileWait) and then refused with held_file_error's sentence.
    static Result<File> open_update(const std::filesystem::path& path,
                                    bool wait_while_held = false);

    // Reads up to buffer.size() bytes; 0 at the end of the file.
    Result<std::size_t> read(std::span<std::byte> buffer);
    // Reads from `offset` until the buffer is full or the file ends; returns the bytes read.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer);
    Result<> write_all(std::span<const std::byte> bytes);
    // Writes all of `bytes` at `offset`, wherever the file's position stands (which it may move:
    // a file written so is written at offsets only).
    Result<> write_at(std::uint64_t offset, std::span<const std::byte> bytes);
    // Appends `length` bytes of `source`, from `offset` on, at this file's position: inside the
    // system where it can (copy_file_range), through a buffer elsewhere. Fails when the source
    // ends before.
    Result<> append_copy(File& source, std::uint64_t offset, std::uint64_t length);
    // As append_copy, written at `to` (as write_at writes).
    Result<> copy_at(File& source, std::uint64_t offset, std::uint64_t length, std::uint64_t to);
    // Flushes the file's data to the disk.
    Result<> sync();
    // Starts flushing what was written so far to the disk on a thread of its own and returns at
    // once, so that a later sync() has only the rest left to wait for. The file may go on being
    // written meanwhile and must stay open until the future is ready. Where a flush would hold
    // up the writes beside it (Windows serialises the operations on one handle), nothing is
    // done and the future is ready at once.
    std::future<Result<>> start_sync() const;
    Result<std::uint64_t> size() const;
    // Cuts the file to `size` bytes or extends it with zeros to that size.
    Result<> resize(std::uint64_t size);
    // How many names (hard links) the file has.
    Result<std::uint64_t> link_count() const;
    Result<FileStamp> stamp() const;
    void close();

private:
    explicit File(std::intptr_t handle) : m_handle(handle) {}
    // Copies through a buffer, each piece handed to `write`.
    static Result<> copy_buffered(File& source, std::uint64_t offset, std::uint64_t length,
                                  const std::function<Result<>(std::span<const std::byte>)>& write);
    UniqueHandle<FileHandleTraits> m_handle;
};

// The stamp of the regular file at `path` (links followed), without opening it where the system
// tells the file's identity from its name alone (POSIX: one stat); anything but a regular file
// is refused.
Result<FileStamp> stamp_of_file(const std::filesystem::path& path);
// The same for the file at `path` itself: a link there is refused as anything but a regular
// file is (POSIX: one lstat).
Result<FileStamp> stamp_of_plain_file(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);
// The whole content of a file that must not be larger than `max_size` bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size);

// Writes `content` to a new file at `path` (made as File::create makes it).
Result<> write_file(const std::filesystem::path& path, std::string_view content);

// Makes the folder `folder` and those above it that are missing, as
// std::filesystem::create_directories does, a path of any length.
void create_folders(const std::filesystem::path& folder, std::error_code& code);

// Whether both names lead to one file or folder (links followed); false when either cannot be
// examined.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether users other than the file's owner may read it (POSIX: its group or others have read
// permission). Windows' access lists are not examined there: always false.
bool readable_by_others(const std::filesystem::path& path);

// Fails, naming the folder and both sizes, when the volume of `folder` has fewer than `needed`
// bytes free for this user, counting as free the `overwritten` bytes of files the writing
// replaces before it needs the space (a stale temporary file it truncates). A volume whose free
// space cannot be read passes: the writing then reports what went wrong.
Result<> check_free_space(const std::filesystem::path& folder, std::uint64_t needed,
                          std::uint64_t overwritten = 0);

// The size of the regular file at `path` (not a link), or 0 when there is none: the bytes its
// replacement frees first.
std::uint64_t plain_file_size(const std::filesystem::path& path);

// The error of a write to `file` that the system refused (a full disk, a quota, a file too
// large for the volume, a failing disk): it names the folder and, when known, the space the
// writing needs there, and it is never a reason to ask a server again.
Error write_failure(const std::filesystem::path& file, const Error& cause,
                    std::uint64_t needed = 0);

// Another program that holds a file open (a virus scanner scanning it, a backup tool, the game)
// keeps it from being replaced, removed or opened for writing for a while. Such errors (Windows:
// sharing, lock and access-denied errors; POSIX: EBUSY and ETXTBSY) are retried with pauses that
// grow from `first_pause` to `longest_pause`, until `bound` has passed since the first attempt.
// `now` and `sleep` are the clock.
struct HeldFileWait {
    std::chrono::milliseconds bound{5000};
    std::chrono::milliseconds first_pause{25};
    std::chrono::milliseconds longest_pause{800};
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Whether `code` is an error that another program holding the file may cause and a later
// attempt may not meet.
bool is_held_error(const std::error_code& code);

// The wait the file operations of this header use: HeldFileWait{} unless replaced (tests give
// it a clock of their own, before any file operation runs).
const HeldFileWait& held_file_wait();
void set_held_file_wait(HeldFileWait wait);

// Runs `attempt` (which answers its error, none on success) again while its error is a held
// one, as `wait` says; returns the last answer.
std::error_code retry_while_held(const std::function<std::error_code()>& attempt,
                                 const HeldFileWait& wait = held_file_wait());

// The names of the programs that hold `path` open, where the system can tell (Windows' Restart
// Manager); none elsewhere.
std::vector<std::string> programs_holding(const std::filesystem::path& path);

// The error of a file still held by another program once the wait has passed: it names the file
// and the programs_holding it, or the likely ones; for the game's executable (set_game_executable)
// it is running_game_error.
Error held_file_error(const std::filesystem::path& path);
// That the game whose executable is `exe` is running, and to close it.
Error running_game_error(const std::filesystem::path& exe);
// The executable of the game this run updates and starts, which a held_file_error names as the
// running game (none until set).
void set_game_executable(std::filesystem::path exe);

// Whether another program holds `path` so that it cannot be written now (a running program's
// executable, a file opened without sharing). A missing file is not in use.
bool is_in_use(const std::filesystem::path& path);

// Fails with a sentence that says what to do when no file can be made in `folder` for want of
// permission; any other error passes (the writes that follow report it themselves).
Result<> check_writable_folder(const std::filesystem::path& folder);
// That sentence, about `folder`.
Error unwritable_folder_error(const std::filesystem::path& folder);

// Publishes `from` under the name `to`, replacing `to` when it exists: the file is flushed to
// the disk before the rename and, on POSIX, its folder after it, so that after a power cut the
// name holds either the old file or the complete new one. Every rename that puts a file in
// place goes through here. A held target or source is waited for (HeldFileWait); a read-only
// target is replaced all the same (Windows: its read-only attribute is cleared first).
Result<> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Lets whoever may read the file run it (POSIX: an execute bit beside each read bit); Windows
// runs a file by its name.
Result<> allow_running(const std::filesystem::path& path);

// Gives `to` the access permissions of `from` (on POSIX its mode bits).
Result<> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// A copy of `from` in a new file `to` (made as File::create makes it), flushed to the disk.
Result<> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `link` a hard link to `target`, or a copy of it where links are not possible. Whatever
// stood at `link` before is removed, never followed.
Result<> hard_link_or_copy(const std::filesystem::path& target, const std::filesystem::path& link);

// Writes and removals inside a folder (the game folder) never go through a link below it: a
// folder of `path` below `root` that is a symbolic link, a junction or another reparse point that
// leads elsewhere would take them outside. `root` itself may be reached through a link (the
// player's choice); only the folders below it are examined, never followed. `path` is `root`
// joined to a relative path; its last component is not examined (a link there is replaced or
// removed itself, never followed, by the writes and removals of this header).

// Fails, naming the link and `path`, when a folder of `path` below `root` is such a link. A
// folder that does not exist yet passes (it is made as a folder). The check and the write that
// follows are two steps: a folder swapped for a link between them is not caught.
Result<> refuse_linked_folders(const std::filesystem::path& root,
                               const std::filesystem::path& path);

// Removes the file, link or empty folder at `path`, as std::filesystem::remove does, but refused
// with std::errc::too_many_symbolic_link_levels in `code` where refuse_linked_folders refuses.
// On POSIX each folder below `root` is opened without following links and the name removed in
// the folder opened, so that a folder swapped for a link meanwhile fails the removal instead of
// leading it elsewhere. A held file is waited for (HeldFileWait) and a read-only one removed all
// the same. Returns whether something was removed (false, without an error, when nothing stood
// there).
bool remove_below(const std::filesystem::path& root, const std::filesystem::path& path,
                  std::error_code& code);

// The part of `path` below `root`; refused when `path` is not below it.
Result<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                             const std::filesystem::path& path);
// The error of a write or removal of `path` refused because `link`, a folder on its way, is a
// link.
Error linked_folder_error(const std::filesystem::path& link, const std::filesystem::path& path);

// Removals put off until run() (or the destruction): each removes the file its name held when it
// was added, and leaves alone another file that has taken the name since (a backup put back in
// place of an archive, say), and a name that a link below `root` leads to by then (it fails with
// std::errc::too_many_symbolic_link_levels). `done` hears each outcome.
class DeferredRemovals {
public:
    DeferredRemovals() = default;
    ~DeferredRemovals();
    DeferredRemovals(const DeferredRemovals&) = delete;
    DeferredRemovals& operator=(const DeferredRemovals&) = delete;

    void add(std::filesystem::path root, std::filesystem::path path,
             std::function<void(const std::error_code&)> done);
    void run();

private:
    struct Waiting {
        std::filesystem::path root;
        std::filesystem::path path;
        FileStamp stamp;
        std::function<void(const std::error_code&)> done;
    };
    std::mutex m_mutex;
    std::vector<Waiting> m_waiting;
};

// Removals made when the program exits (after the game has started): freeing the blocks of a
// large file, which some file systems do before the removal returns and which holds up every
// flush meanwhile, then keeps no one waiting.
DeferredRemovals& removals_at_exit();

// A file that replaces `target` all at once: bytes go to a temporary file in the same folder;
// `commit` flushes it to the disk, gives it the permissions of the file it replaces and renames
// it over the target. Destroyed without a commit, it leaves the target untouched and removes the
// temporary file (or keeps it, with Leftover::Keep, unless a write to it failed: a full disk
// needs its space back). A commit whose rename fails removes the temporary file: the target stays
// as it was, and no complete copy lies beside it.
class AtomicFile {
public:
    // What happens to the temporary file when no commit follows.
    enum class Leftover { Remove, Keep };

    static Result<AtomicFile> create(const std::filesystem::path& target,
                                     const std::filesystem::path& temporary,
                                     Leftover leftover = Leftover::Remove);
    // The temporary file is `target` with ".tmp" appended to its name.
    static Result<AtomicFile> create(const std::filesystem::path& target);

    AtomicFile(AtomicFile&&) noexcept = default;
    AtomicFile& operator=(AtomicFile&&) = delete;
    ~AtomicFile();

    Result<> write(std::span<const std::byte> bytes);
    Result<> write(std::span<const std::uint8_t> bytes) { return write(std::as_bytes(bytes)); }
    Result<> write(std::string_view bytes);
    // Appends bytes of another file (File::append_copy).
    Result<> append_copy(File& source, std::uint64_t offset, std::uint64_t length);
    // Starts flushing what is written so far to the disk while the writing goes on
    // (File::start_sync), unless the previous such flush is still running; says whether it did.
    Result<bool> flush_in_background();
    // Hands every written byte to the disk (write errors surface here at the latest).
    Result<> flush_to_disk();
    // Flushes to disk, then renames the temporary file over the target.
    Result<> commit();
    // Whether a write to the temporary file (or its flush) failed.
    bool write_failed() const { return m_write_failed; }

private:
    AtomicFile(File file, std::filesystem::path target, std::filesystem::path temporary,
               Leftover leftover);
    Result<> flush_buffer();
    Result<> finish_background_flush();
    // Notes a failed write, after which no Leftover::Keep keeps the temporary file.
    Result<> noted(Result<> written);

    File m_file;
    std::future<Result<>> m_background_flush; // uses m_file's handle: finished before it closes
    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    std::vector<std::byte> m_buffer;
    Leftover m_leftover;
    bool m_done = false;
    bool m_write_failed = false;
};

} // namespace qv::platform
