// Files that another program holds: the bounded wait, and what the file operations do with it.
// On Linux a bind mount over a name stands in for the holder: renaming over it and removing it
// fail with EBUSY until it is unmounted.
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempDir;
using test::write_text;

const std::error_code k_busy = std::make_error_code(std::errc::device_or_resource_busy);

// A clock that moves only when the code waits; `on_pause` runs at each pause.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> pauses;
    std::function<void()> on_pause;

    HeldFileWait wait() {
        HeldFileWait wait;
        wait.now = [this] { return now; };
        wait.sleep = [this](std::chrono::milliseconds pause) {
            pauses.push_back(pause);
            now += pause;
            if (on_pause)
                on_pause();
        };
        return wait;
    }
    std::chrono::milliseconds waited() const {
        std::chrono::milliseconds total{};
        for (auto pause : pauses)
            total += pause;
        return total;
    }
};

// The file operations wait on `clock` for the test's length.
class HeldFile : public ::testing::Test {
protected:
    HeldFile() { set_held_file_wait(m_clock.wait()); }
    ~HeldFile() override { set_held_file_wait({}); }

    // Mounts `source` over `path` (a file), or skips the test where that is not allowed.
    bool mount_over(const std::filesystem::path& source, const std::filesystem::path& path) {
        if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
        m_mounted = path;
        return true;
    }
    void unmount() {
        if (!m_mounted.empty())
            ::umount(m_mounted.c_str());
        m_mounted.clear();
    }
    void TearDown() override { unmount(); }

    FakeClock m_clock;
    TempDir m_dir;
    std::filesystem::path m_mounted;
};

TEST(RetryWhileHeld, WaitsWithGrowingPausesUpToItsBoundAndNoLonger) {
    struct Case {
        const char* name;
        int held_answers;      // held errors before the attempt succeeds (-1: never)
        std::error_code other; // an error that is not a held one, answered at once
        int attempts;
        std::vector<int> pauses_ms;
        bool succeeds;
    };
    const Case cases[] = {
        {"free at once", 0, {}, 1, {}, true},
        {"released after three attempts", 3, {}, 4, {25, 50, 100}, true},
        // The last pause is cut to end at the bound: 3975 ms, then 25.
        {"never released", -1, {}, 11, {25, 50, 100, 200, 400, 800, 800, 800, 800, 25}, false},
        {"another error",
         0,
         std::make_error_code(std::errc::no_such_file_or_directory),
         1,
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        HeldFileWait wait = clock.wait();
        wait.bound = 4000ms;
        int attempts = 0;
        std::error_code code = retry_while_held(
            [&]() -> std::error_code {
                ++attempts;
                if (c.other)
                    return c.other;
                return c.held_answers < 0 || attempts <= c.held_answers ? k_busy
                                                                        : std::error_code{};
            },
            wait);
        EXPECT_EQ(!code, c.succeeds);
        EXPECT_EQ(attempts, c.attempts);
        std::vector<int> pauses;
        for (auto pause : clock.pauses)
            pauses.push_back(static_cast<int>(pause.count()));
        EXPECT_EQ(pauses, c.pauses_ms);
        EXPECT_LE(clock.waited(), wait.bound);
    }
}

TEST(RetryWhileHeld, TheRealBoundIsAboutFiveSeconds) {
    HeldFileWait wait;
    EXPECT_GE(wait.bound, 4s);
    EXPECT_LE(wait.bound, 6s);
    // Held, and answered again within the real bound on the real clock, nothing more.
    wait.bound = 200ms;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(retry_while_held([] { return k_busy; }, wait), k_busy);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
}

TEST_F(HeldFile, ARenameOverAHeldFileWaitsUntilItIsFree) {
    auto target = m_dir / "data.grf";
    write_text(target, "old archive");
    write_text(m_dir / "holder", "held");
    write_text(m_dir / "data.grf.tmp", "new archive");
    if (!mount_over(m_dir / "holder", target))
        GTEST_SKIP() << "needs permission to bind-mount";
    m_clock.on_pause = [&] {
        if (m_clock.pauses.size() == 3)
            unmount();
    };
    ASSERT_TRUE(rename_replace(m_dir / "data.grf.tmp", target));
    EXPECT_EQ(read_text(target), "new archive");
    EXPECT_EQ(m_clock.pauses.size(), 3u);
}

TEST_F(HeldFile, AFileHeldForEverIsNamedAndLeftAsItWas) {
    auto target = m_dir / "data.grf";
    write_text(target, "old archive");
    write_text(m_dir / "holder", "held");
    if (!mount_over(m_dir / "holder", target))
        GTEST_SKIP() << "needs permission to bind-mount";
    std::string in_use = target.string() +
                         " is in use by another program (the game or a virus scanner?); close it "
                         "and start again";

    // The complete temporary is removed, never left beside the archive.
    auto file = AtomicFile::create(target, m_dir / "data.grf.tmp", AtomicFile::Leftover::Keep);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new archive"));
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), in_use);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "data.grf.tmp"));
    EXPECT_EQ(m_clock.waited(), 5000ms);

    m_clock.pauses.clear();
    std::error_code code;
    EXPECT_FALSE(remove_below(m_dir.path(), target, code));
    EXPECT_TRUE(is_held_error(code));
    EXPECT_EQ(m_clock.waited(), 5000ms);

    unmount();
    EXPECT_EQ(read_text(target), "old archive");
}

// The game's own executable held past the wait is the game still running: the error says so and
// what to do, for a replacement and for the error a deletion reports; any other file keeps the
// sentence of a held file.
TEST_F(HeldFile, TheGameExecutableHeldSaysTheGameIsRunning) {
    struct Case {
        const char* name;
        std::string expected_end;
    };
    const Case cases[] = {
        {"Quorvane.exe", " is running: close the game and start again"},
        {"data.grf",
         " is in use by another program (the game or a virus scanner?); close it and start again"},
    };
    set_game_executable(m_dir / "." / "Quorvane.exe");
    write_text(m_dir / "holder", "held");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = m_dir / c.name;
        write_text(target, "old");
        write_text(m_dir / "new", "new");
        if (!mount_over(m_dir / "holder", target))
            GTEST_SKIP() << "needs permission to bind-mount";
        auto replaced = rename_replace(m_dir / "new", target);
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().message(), target.string() + c.expected_end);
        EXPECT_EQ(held_file_error(target).message(), target.string() + c.expected_end);
        unmount();
        EXPECT_EQ(read_text(target), "old");
    }
    set_game_executable({});
    EXPECT_TRUE(held_file_error(m_dir / "Quorvane.exe").message().ends_with(cases[1].expected_end))
        << "without a game set, an executable is a held file like any other";
}

TEST_F(HeldFile, ARemovalWaitsUntilTheFileIsFree) {
    auto target = m_dir / "old.dll";
    write_text(target, "x");
    write_text(m_dir / "holder", "held");
    if (!mount_over(m_dir / "holder", target))
        GTEST_SKIP() << "needs permission to bind-mount";
    m_clock.on_pause = [&] {
        if (m_clock.pauses.size() == 2)
            unmount();
    };
    std::error_code code;
    EXPECT_TRUE(remove_below(m_dir.path(), target, code)) << code.message();
    EXPECT_FALSE(std::filesystem::exists(target));
}

// POSIX keeps no read-only attribute: a game file without its write bit is replaced and removed
// all the same, as only the folder is written.
TEST_F(HeldFile, AFileWithoutItsWriteBitIsReplacedAndRemoved) {
    auto exe = m_dir / "Quorvane.exe";
    write_text(exe, "old");
    ::chmod(exe.c_str(), 0444);
    auto file = AtomicFile::create(exe);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("new"));
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_text(exe), "new");
    ::chmod(exe.c_str(), 0444);
    std::error_code code;
    EXPECT_TRUE(remove_below(m_dir.path(), exe, code));
    EXPECT_TRUE(m_clock.pauses.empty());
}

TEST(IsInUse, ARunningProgramsExecutableIsInUseUntilItEnds) {
    TempDir dir;
    auto program = dir / "game";
    std::filesystem::copy_file("/bin/sleep", program);
    EXPECT_FALSE(is_in_use(program));
    EXPECT_FALSE(is_in_use(dir / "missing"));
    pid_t pid = 0;
    std::string name = program.string();
    char* argv[] = {name.data(), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, name.c_str(), nullptr, nullptr, argv, environ), 0);
    // Running once the image is mapped: asked until it is (or for a few seconds).
    bool seen = false;
    for (int i = 0; i < 300 && !seen; ++i) {
        seen = is_in_use(program);
        if (!seen)
            ::usleep(10'000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(is_in_use(program));
}

TEST(CheckWritableFolder, SaysWhatToDoWhenTheUserCannotWriteThere) {
    TempDir dir;
    ASSERT_TRUE(check_writable_folder(dir.path()));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())); // the probe is gone
    ::chmod(dir.path().c_str(), 0755);
    // As another user (root can write everywhere), in a child process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() != 0)
            ::chmod(dir.path().c_str(), 0555);
        else if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        auto checked = check_writable_folder(dir.path());
        bool as_said =
            !checked && checked.error().message() ==
                            "The patcher cannot write to " + dir.path().string() +
                                ": move the game to a folder you own, or start the patcher as "
                                "administrator";
        ::_exit(as_said ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot become another user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace qv::platform
