/*
 * Exercises the pool behind spawn_blocking: jobs that block on each other must all get a thread,
 * and jobs that throw must not keep a later one from running.
 */
#include "base/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

using namespace lunaro;

namespace {

// Jobs that each wait for all the others can only finish if the pool grows a thread per job.
TEST(Executor, GrowsWhileEveryThreadIsBlocked) {
    constexpr int kJobs = 48;
    std::mutex m;
    std::condition_variable cv;
    int started = 0, finished = 0;
    for (int i = 0; i < kJobs; ++i)
        spawn_blocking([&] {
            std::unique_lock<std::mutex> l(m);
            ++started;
            cv.notify_all();
            // The wait gives up m while it sleeps, so the next job can enter and count itself; the
            // 48th finds started == 48 at once, and its notify_all wakes the other 47.
            cv.wait_for(l, std::chrono::seconds(20), [&] { return started == kJobs; });
            ++finished;
            cv.notify_all();
        });
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return finished == kJobs; }));
    EXPECT_EQ(started, kJobs);
}

TEST(Executor, AThrowingJobDoesNotStopThePool) {
    spawn_blocking([] { throw std::runtime_error("job failed on purpose"); });
    // An int is not a std::exception, so a handler for that type alone would miss it.
    spawn_blocking([] { throw 7; });
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    spawn_blocking([&] {
        std::lock_guard<std::mutex> l(m);
        ran = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> l(m);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return ran; }));
}

}  // namespace
