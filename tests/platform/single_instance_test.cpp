#include "platform/single_instance.hpp"

#include <csignal>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::platform {
namespace {

std::string unique_name() {
    return fmt::format("QuorvanePatcherTest{}", ::getpid());
}

std::string lock_path(const std::string& name) {
    return "/tmp/" + name + ".lock";
}

// The guard leaves its lock file behind on purpose (the lock, not the file, is the claim); a
// test removes the one it made.
struct LockFileRemover {
    std::string name;
    ~LockFileRemover() { ::unlink(lock_path(name).c_str()); }
};

TEST(SingleInstanceGuard, ALockPathThatIsNoFileIsNamedNotWaitedOn) {
    std::string name = unique_name() + "Fifo";
    std::string path = lock_path(name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    auto guard = SingleInstanceGuard::acquire(name); // would block for ever on open()
    ::unlink(path.c_str());
    ASSERT_FALSE(guard);
    EXPECT_FALSE(guard.error().another_instance);
    EXPECT_EQ(guard.error().error.message(),
              "the lock file " + path + " is not a regular file; remove it to start the patcher");
}

// Starts a child process that claims `name`, reports on a pipe and then waits to be killed.
pid_t start_holder(const std::string& name) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto guard = SingleInstanceGuard::acquire(name);
        char ok = guard ? 'y' : 'n';
        (void)::write(pipe_fds[1], &ok, 1);
        while (true)
            ::pause();
    }
    char ok = 0;
    ::close(pipe_fds[1]);
    EXPECT_EQ(::read(pipe_fds[0], &ok, 1), 1);
    ::close(pipe_fds[0]);
    EXPECT_EQ(ok, 'y');
    return pid;
}

TEST(SingleInstanceGuard, RefusesASecondClaimUntilTheHolderDies) {
    std::string name = unique_name();
    LockFileRemover remover{name};
    pid_t holder = start_holder(name);
    EXPECT_FALSE(SingleInstanceGuard::acquire(name));

    // Killed without any chance to clean up: the next start is not blocked.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    auto guard = SingleInstanceGuard::acquire(name);
    EXPECT_TRUE(guard);
}

TEST(SingleInstanceGuard, IsReleasedWhenDestroyed) {
    std::string name = unique_name() + "b";
    LockFileRemover remover{name};
    {
        auto first = SingleInstanceGuard::acquire(name);
        ASSERT_TRUE(first);
        EXPECT_FALSE(SingleInstanceGuard::acquire(name));
    }
    EXPECT_TRUE(SingleInstanceGuard::acquire(name));
}

} // namespace
} // namespace qv::platform
