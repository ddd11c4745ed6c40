/*
 * Checks that try_set reports failure while another thread has the value locked, and succeeds once
 * it is free.
 */
#include "base/shared.hpp"

#include <future>
#include <gtest/gtest.h>
#include <string>

namespace qv {
namespace {

TEST(Shared, TrySetGivesUpWhileTheValueIsLocked) {
    auto status = make_shared_value<std::string>("idle");
    std::promise<void> locked;
    std::promise<void> release;
    // The promises replace timing: locked tells that the lock is held, release keeps it held until
    // try_set has returned.
    auto holder = std::async(std::launch::async, [&] {
        status->with([&](std::string&) {
            locked.set_value();
            release.get_future().wait();
        });
    });
    locked.get_future().wait();
    EXPECT_FALSE(status->try_set("busy"));
    release.set_value();
    // Waits for the holder to finish; before that, the next try_set could still find the lock
    // taken.
    holder.get();

    EXPECT_TRUE(status->try_set("free"));
    EXPECT_EQ(status->get(), "free");
    status->set("set");
    EXPECT_EQ(status->get(), "set");
}

} // namespace
} // namespace qv
