#include "base/executor.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace lunaro {

namespace {

// Grows a thread for each job that finds no idle one, up to kMaxThreads; idle threads end after
// kIdleTimeout. Jobs may block for minutes, so the pool never makes one wait for a busy thread
// while it may still grow.
class ElasticPool {
public:
    static constexpr size_t kMaxThreads = 512;
    static constexpr auto kIdleTimeout = std::chrono::seconds(30);

    void submit(std::function<void()> job) {
        std::unique_lock<std::mutex> l(m_);
        jobs_.push_back(std::move(job));
        if (idle_ >= jobs_.size()) {
            cv_.notify_one();
            return;
        }
        if (threads_ < kMaxThreads) {
            try {
                std::thread([this] { worker(); }).detach();
                ++threads_;
            } catch (...) {
                // Without any thread the job would never run: give it back to the caller.
                if (threads_ == 0) {
                    jobs_.pop_back();
                    throw;
                }
            }
        }
        cv_.notify_one();
    }

private:
    void worker() {
        pthread_setname_np(pthread_self(), "lunaro-pool");
        std::unique_lock<std::mutex> l(m_);
        while (true) {
            ++idle_;
            bool got = cv_.wait_for(l, kIdleTimeout, [this] { return !jobs_.empty(); });
            --idle_;
            if (!got) {
                --threads_;
                return;
            }
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            l.unlock();
            run(job);
            job = nullptr;  // the job's captures die outside the lock
            l.lock();
        }
    }

    static void run(const std::function<void()>& job) {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "lunaro: a background job failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "lunaro: a background job failed\n");
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    size_t threads_ = 0;
    size_t idle_ = 0;
};

ElasticPool& pool() {
    // Never destroyed: detached workers may still run while the process exits.
    static ElasticPool* p = new ElasticPool;
    return *p;
}

}  // namespace

void spawn_blocking(std::function<void()> job) {
    pool().submit(std::move(job));
}

}  // namespace lunaro
