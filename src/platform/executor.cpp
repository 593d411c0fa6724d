/*
 * Runs a job on its own detached thread and reports what it throws to stderr, because an exception
 * leaving a thread would end the process.
 */
#include "platform/executor.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace lunaro {

void spawn_blocking(std::function<void()> job) {
    std::thread([job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lunaro: blocking job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "lunaro: blocking job failed\n");
        }
    }).detach();
}

}  // namespace lunaro
