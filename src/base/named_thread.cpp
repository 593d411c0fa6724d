/*
 * Starts detached pthreads and ends the process on a fatal error. A thread's name and body travel
 * in one heap object: the spawning side allocates it, and the new thread takes it over and frees
 * it on return. Failures of pthread calls come back as a Status, while an exception inside the
 * running thread can only be printed, since nobody joins it.
 */
#include "base/named_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

namespace lunaro {
namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    pthread_setname_np(pthread_self(), start->name.c_str());
    try {
        start->body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Lunaro: tråden %s stoppede ved en fejl: %s\n", start->name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "Lunaro: tråden %s stoppede ved en ukendt fejl\n", start->name.c_str());
    }
    return nullptr;
}

}  // namespace

Status spawn_detached_thread(const char* name, size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return io_error_from_errno(rc, "pthread_attr_init");
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc != 0) {
        pthread_attr_destroy(&attr);
        return io_error_from_errno(rc, "pthread_attr");
    }
    std::string thread_name(name);
    // Linux refuses a longer name with ERANGE instead of shortening it, so a 20-byte name is cut
    // to its first 15 bytes.
    if (thread_name.size() > 15) thread_name.resize(15);
    auto* start = new ThreadStart{std::move(thread_name), std::move(body)};
    pthread_t tid;
    rc = pthread_create(&tid, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was started to take ownership, so it is freed here.
        delete start;
        return io_error_from_errno(rc, "pthread_create");
    }
    return {};
}

void fatal_error(const char* message) {
    std::fprintf(stderr, "Lunaro: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace lunaro
