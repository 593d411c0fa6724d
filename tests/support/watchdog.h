// Ends the test process when a call does not return in time: a call that spins or blocks
// would otherwise hold the whole test executable until ctest gives up on it.
#pragma once

#include <chrono>
#include <string>
#include <utility>

namespace lunaro::test {

class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, std::string what);
    ~Watchdog();  // disarms
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct State;
    State* state_;
};

// Runs `body` under a watchdog and returns what it returns.
template <typename F>
auto within(std::chrono::milliseconds limit, std::string what, F&& body) {
    Watchdog dog(limit, std::move(what));
    return std::forward<F>(body)();
}

}  // namespace lunaro::test
