/*
 * Builds whole-file reads and writes, all-at-once replacement, retries on held files, put-off
 * removals and the error sentences for them on top of File and a few system primitives. An
 * AtomicFile gathers small writes in memory and passes them to its temporary file; commit syncs,
 * closes, copies permissions and renames, in that order. A failed write sets a flag that the
 * destructor reads when it decides whether a leftover may stay. The wait settings and the game's
 * executable are process-wide and have no lock, so they must be set before other threads read
 * them.
 */
#include "platform/files.hpp"

#include "base/text.hpp"
#include "platform/long_paths.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/ranges.h>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qv::platform {

namespace {
constexpr std::size_t k_atomic_buffer_size = 256 * 1024;
}

std::string error_text(const std::error_code& code) {
    std::string text = code.message();
    // Trailing line ends and spaces are cut so that the text can stand inside a longer sentence.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

Error system_error(const std::error_code& code) {
    return Error(error_text(code));
}

namespace {

// Stamps the opened file rather than the name, so all the values belong to one file even if the
// name changes hands meanwhile.
Result<FileStamp> stamp_at(const std::filesystem::path& path) {
    QV_TRY_ASSIGN(File file, File::open_read(path));
    return file.stamp();
}

} // namespace

Result<std::filesystem::path> relative_below(const std::filesystem::path& root,
                                             const std::filesystem::path& path) {
    // Compared in their usual forms: a folder taken in its extended-length form ("\\?\" on
    // Windows) is not split into its parts as the usual form is.
    std::filesystem::path relative =
        usual_path_form(path).lexically_relative(usual_path_form(root));
    // The comparison is by text. For the root /game, /game/data/a gives data/a and passes;
    // /other/a gives ../other/a and is refused, as is the root itself, which gives ".". An empty
    // result means that no relative path exists, as between two drives.
    bool inside = !relative.empty() && relative != ".";
    for (const std::filesystem::path& part : relative)
        inside = inside && part != ".." && part != ".";
    if (!inside)
        return fail("{} is not inside {}", path_text(path), path_text(root));
    return relative;
}

Error linked_folder_error(const std::filesystem::path& link, const std::filesystem::path& path) {
    return Error(fmt::format("{} is a link to another folder (a symbolic link or junction): "
                             "nothing is written or deleted through it, so {} was left as it is. "
                             "Put an ordinary folder holding the same files in its place and "
                             "start again.",
                             path_text(link), path_text(path)));
}

DeferredRemovals::~DeferredRemovals() {
    run();
}

void DeferredRemovals::add(std::filesystem::path root, std::filesystem::path path,
                           std::function<void(const std::error_code&)> done) {
    // Stamped now, so that run() can tell whether the name still holds this file. An entry that
    // cannot be stamped is dropped and its `done` is not called.
    auto stamp = stamp_at(path);
    if (!stamp)
        return; // nothing there to remove
    std::lock_guard lock(m_mutex);
    m_waiting.push_back({std::move(root), std::move(path), *stamp, std::move(done)});
}

void DeferredRemovals::run() {
    // Held through the removals and their callbacks, so a `done` must not call add() or run() on
    // the same object: the mutex is not recursive.
    std::lock_guard lock(m_mutex);
    for (Waiting& waiting : m_waiting) {
        auto stamp = stamp_at(waiting.path);
        // The same file: its identity, size and content time (not its change time, which a
        // link removed or added moves).
        if (!stamp || stamp->device != waiting.stamp.device ||
            stamp->file_id != waiting.stamp.file_id || stamp->size != waiting.stamp.size ||
            stamp->modified_ns != waiting.stamp.modified_ns)
            continue; // gone, or another file took the name since: not ours to remove
        // The game may have run for hours since: a folder on the way may be a link by now.
        std::error_code code;
        // A file that vanished after the stamp check gives neither a removal nor an error, and
        // `done` is then not called.
        if (remove_below(waiting.root, waiting.path, code) || code)
            waiting.done(code);
    }
    // Emptied so that a second run, such as the destructor's, does not repeat the removals.
    m_waiting.clear();
}

// Made when this static goes: after main returns, before the statics constructed earlier (such
// as the log's).
DeferredRemovals& removals_at_exit() {
    static DeferredRemovals removals;
    return removals;
}

namespace {
HeldFileWait& configured_wait() {
    static HeldFileWait wait;
    return wait;
}

std::filesystem::path& game_executable() {
    static std::filesystem::path exe;
    return exe;
}

// The text comparison comes first and needs no disk access; same_file then catches another
// spelling of the executable's path or a link to it. While no executable is set, nothing matches.
bool is_game_executable(const std::filesystem::path& path) {
    const std::filesystem::path& exe = game_executable();
    return !exe.empty() &&
           (path.lexically_normal() == exe.lexically_normal() || same_file(path, exe));
}
} // namespace

void set_game_executable(std::filesystem::path exe) {
    game_executable() = std::move(exe);
}

const HeldFileWait& held_file_wait() {
    return configured_wait();
}

// Replaces the object that held_file_wait() hands out by reference, so no retry using that default
// may be running meanwhile.
void set_held_file_wait(HeldFileWait wait) {
    configured_wait() = std::move(wait);
}

std::error_code retry_while_held(const std::function<std::error_code()>& attempt,
                                 const HeldFileWait& wait) {
    auto start = wait.now();
    // With the default wait and attempts that take no time, the pauses are 25, 50, 100, 200 and
    // 400 ms, then 800 ms five times (4775 ms so far), then the remaining 225 ms.
    std::chrono::milliseconds pause = wait.first_pause;
    while (true) {
        std::error_code code = attempt();
        if (!code || !is_held_error(code))
            return code;
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(wait.now() - start);
        // Tested after the attempt, so one last attempt is made once the bound is reached, and a
        // bound of zero still gives one attempt.
        if (waited >= wait.bound)
            return code;
        // The last pause ends at the bound, never past it.
        std::chrono::milliseconds next = std::min(pause, wait.bound - waited);
        // A replaced `sleep` must advance the clock that `now` reads; otherwise the bound is never
        // reached and a file that stays held keeps the loop going.
        if (wait.sleep)
            wait.sleep(next);
        else
            std::this_thread::sleep_for(next);
        pause = std::min(pause * 2, wait.longest_pause);
    }
}

Error unwritable_folder_error(const std::filesystem::path& folder) {
    return Error(fmt::format("The patcher cannot write to {}: move the game to a folder you own, "
                             "or start the patcher as administrator",
                             path_text(folder)));
}

Error running_game_error(const std::filesystem::path& exe) {
    return Error(fmt::format("{} is running: close the game and start again", path_text(exe)));
}

Error held_file_error(const std::filesystem::path& path) {
    // Windows keeps a running program's executable from being replaced or deleted.
    if (is_game_executable(path))
        return running_game_error(path);
    std::vector<std::string> holders = programs_holding(path);
    std::string by = holders.empty() ? "another program (the game or a virus scanner?)"
                                     : fmt::format("{}", fmt::join(holders, ", "));
    return Error(fmt::format("{} is in use by {}; close it and start again", path_text(path), by));
}

Result<> check_free_space(const std::filesystem::path& folder, std::uint64_t needed,
                          std::uint64_t overwritten) {
    std::error_code code;
    auto space = std::filesystem::space(folder.empty() ? "." : folder, code);
    // With 200 MB available and 150 MB about to be overwritten, a need of 300 MB passes. When
    // space() fails the sum means nothing, which is why `code` is tested before it.
    std::uint64_t free = space.available + overwritten;
    if (code || free >= needed)
        return {};
    return fail("Not enough free space in {}: {} needed, {} free. Free some space on that drive "
                "and start again; nothing was changed.",
                path_text(folder.empty() ? std::filesystem::current_path(code) : folder),
                size_text(static_cast<double>(needed), 1), size_text(static_cast<double>(free), 1));
}

std::uint64_t plain_file_size(const std::filesystem::path& path) {
    std::error_code code;
    // symlink_status does not follow a link, so a link counts as 0: replacing it frees the link,
    // not the file it leads to.
    std::filesystem::path reached = long_path_form(path);
    if (std::filesystem::symlink_status(reached, code).type() !=
        std::filesystem::file_type::regular)
        return 0;
    auto size = std::filesystem::file_size(reached, code);
    return code ? 0 : size;
}

Error write_failure(const std::filesystem::path& file, const Error& cause, std::uint64_t needed) {
    // A bare file name has no parent path; "." then stands for the current folder, so the sentence
    // still names a place.
    std::string folder =
        path_text(file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path());
    if (needed == 0)
        return Error(fmt::format("Failed to write {}: {}. The disk that holds {} is full or "
                                 "failing: free some space on it (or check it for errors) and "
                                 "start again",
                                 path_text(file), cause, folder),
                     cause);
    return Error(fmt::format("Failed to write {}: {}. The disk that holds {} is full or failing: "
                             "this needs {} free there; free some space on it (or check it for "
                             "errors) and start again",
                             path_text(file), cause, folder,
                             size_text(static_cast<double>(needed), 1)),
                 cause);
}

Result<std::string> read_file(const std::filesystem::path& path) {
    return read_file(path, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t max_size) {
    QV_TRY_ASSIGN(File file, File::open_read(path));
    std::string content;
    std::byte buffer[64 * 1024];
    while (true) {
        QV_TRY_ASSIGN(std::size_t count, file.read(buffer));
        if (count == 0)
            break;
        // Counted as the bytes arrive, not taken from the file's size beforehand, so a file that
        // grows while it is read is held to the limit too. Exactly `max_size` bytes still pass.
        if (content.size() + count > max_size)
            return fail("{} is larger than {} bytes", path_text(path), max_size);
        content.append(reinterpret_cast<const char*>(buffer), count);
    }
    return content;
}

Result<> write_file(const std::filesystem::path& path, std::string_view content) {
    QV_TRY_ASSIGN(File file, File::create(path));
    // No sync follows, so success does not yet mean that the content is on the disk;
    // copy_to_new_file does wait for that.
    return file.write_all(std::as_bytes(std::span(content.data(), content.size())));
}

Result<> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    QV_TRY_ASSIGN(File in, File::open_read(from));
    QV_TRY_ASSIGN(File out, File::create(to));
    // Copied by the system where it can (on file systems that share blocks, without copying).
    QV_TRY_ASSIGN(std::uint64_t size, in.size());
    QV_TRY(out.append_copy(in, 0, size));
    return out.sync();
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target,
                                      const std::filesystem::path& temporary, Leftover leftover) {
    QV_TRY_ASSIGN(File file, File::create(temporary));
    return AtomicFile(std::move(file), target, temporary, leftover);
}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& target) {
    // Beside the target, so that the rename in commit stays within one folder.
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    return create(target, temporary);
}

AtomicFile::AtomicFile(File file, std::filesystem::path target, std::filesystem::path temporary,
                       Leftover leftover)
    : m_file(std::move(file)), m_target(std::move(target)), m_temporary(std::move(temporary)),
      m_leftover(leftover) {
    m_buffer.reserve(k_atomic_buffer_size);
}

// The background flush works on m_file's handle, so it is waited for before the file is closed.
// Its failure is noted in time for the Leftover test below.
AtomicFile::~AtomicFile() {
    (void)finish_background_flush();
    // After a commit reached its rename there is nothing left to do; an empty path marks an object
    // that was moved from, whose temporary file belongs to the new one.
    if (m_done || m_temporary.empty())
        return;
    m_file.close();
    // A kept file holds only what was passed on to it: bytes still in m_buffer are dropped, not
    // written here.
    if (m_leftover == Leftover::Keep && !m_write_failed)
        return;
    std::error_code ignored;
    std::filesystem::remove(long_path_form(m_temporary), ignored);
}

Result<> AtomicFile::flush_buffer() {
    if (m_buffer.empty())
        return {};
    auto result = noted(m_file.write_all(m_buffer));
    // Cleared after a failure too: part of the bytes may already be in the file, and a second try
    // would repeat them.
    m_buffer.clear();
    return result;
}

// Passes the result through unchanged, so it can wrap a call in a return. The flag is never reset:
// one failure settles what happens to the leftover.
Result<> AtomicFile::noted(Result<> written) {
    if (!written)
        m_write_failed = true;
    return written;
}

Result<> AtomicFile::write(std::span<const std::byte> bytes) {
    // With 200 KiB buffered, another 100 KiB first sends the 200 to the file and is then buffered
    // itself. A piece of 256 KiB or more goes straight to the file, after the buffered bytes, so
    // the order holds. The buffer thus never outgrows the capacity reserved for it.
    if (m_buffer.size() + bytes.size() > k_atomic_buffer_size) {
        QV_TRY(flush_buffer());
        if (bytes.size() >= k_atomic_buffer_size)
            return noted(m_file.write_all(bytes));
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    return {};
}

Result<> AtomicFile::append_copy(File& source, std::uint64_t offset, std::uint64_t length) {
    // The buffered bytes were written earlier, so they must reach the file before the copied ones.
    QV_TRY(flush_buffer());
    return noted(m_file.append_copy(source, offset, length));
}

Result<> File::copy_buffered(File& source, std::uint64_t offset, std::uint64_t length,
                             const std::function<Result<>(std::span<const std::byte>)>& write) {
    // At most 1 MiB, so 2.5 MiB are copied in pieces of 1, 1 and 0.5 MiB. A length of zero makes
    // an empty buffer and skips the loop.
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)));
    while (length > 0) {
        auto piece = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size())));
        QV_TRY_ASSIGN(std::size_t count, source.read_at(offset, piece));
        // read_at comes back short only at the end of the source. With 1000 bytes to go and 600
        // read, the error says 400; pieces copied before stay written.
        if (count < piece.size())
            return fail("the file to copy from ended {} bytes early", length - count);
        QV_TRY(write(piece));
        offset += count;
        length -= count;
    }
    return {};
}

Result<> AtomicFile::write(std::string_view bytes) {
    return write(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Result<bool> AtomicFile::flush_in_background() {
    QV_TRY(flush_buffer());
    // get() empties the future, so valid() means that a flush has been started and its result not
    // yet collected. The zero wait only polls: while that flush runs, the answer is false, though
    // the buffer has already gone to the file.
    if (m_background_flush.valid()) {
        if (m_background_flush.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return false;
        QV_TRY(m_background_flush.get());
    }
    m_background_flush = m_file.start_sync();
    return true;
}

Result<> AtomicFile::finish_background_flush() {
    if (!m_background_flush.valid())
        return {};
    return noted(m_background_flush.get());
}

Result<> AtomicFile::flush_to_disk() {
    QV_TRY(flush_buffer());
    // Collected before the final sync, so that an error of the background flush is reported by
    // this call and stops a commit.
    QV_TRY(finish_background_flush());
    return noted(m_file.sync());
}

Result<> AtomicFile::commit() {
    QV_TRY(flush_to_disk());
    // Closed before the rename, since Windows may refuse to rename a file that is still open.
    m_file.close();
    std::error_code code;
    // A new target has no permissions to take over. They are set before the rename, so the new
    // content does not appear under the target's name with other permissions.
    if (std::filesystem::exists(long_path_form(m_target), code))
        QV_TRY(copy_permissions(m_target, m_temporary));
    // From here the destructor leaves the temporary file alone, and the branch below removes it
    // after a failed rename, even with Leftover::Keep. An error before this line leaves the
    // decision to the destructor.
    m_done = true;
    auto renamed = rename_replace(m_temporary, m_target);
    if (!renamed) {
        // A complete copy beside the target would only wait to be taken for it.
        std::error_code ignored;
        std::filesystem::remove(long_path_form(m_temporary), ignored);
    }
    return renamed;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code code;
    // Compares what the names lead to on the disk, not their text. The form with `code` answers
    // false on an error instead of throwing.
    return std::filesystem::equivalent(long_path_form(a), long_path_form(b), code);
}

void create_folders(const std::filesystem::path& folder, std::error_code& code) {
    std::filesystem::create_directories(long_path_form(folder), code);
}

} // namespace qv::platform
