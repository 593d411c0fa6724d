/*
 * Aborts the whole process with a message on stderr if the object outlives its limit, since a hung
 * test cannot be unwound from another thread.
 */
#include "support/watchdog.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lunaro::test {

struct Watchdog::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what) : state_(new State) {
    state_->thread = std::thread([s = state_, limit, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(s->m);
        // The predicate covers spurious wakeups and a flag set before the wait began.
        if (!s->cv.wait_for(lock, limit, [s] { return s->done; })) {
            std::fprintf(stderr, "%s did not end within %lld ms\n", what.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->done = true;
    }
    state_->cv.notify_all();
    // The thread uses the state until it ends, so join comes before delete.
    state_->thread.join();
    delete state_;
}

}  // namespace lunaro::test
