#include "sync/background_sync.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/store/accounts.h"

namespace lunaro {
namespace {

// Sleeps at least `interval` on the monotonic clock; signals do not shorten the wait.
void wait_interval(std::chrono::seconds interval) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(interval.count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::string error_chain_text(const Error& e) {
    std::string text = e.text;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->text;
    return text;
}

}  // namespace

void background_sync_cycle(const AppHandle& app) {
    std::vector<int64_t> account_ids;
    {
        auto db = app.state().db.lock();
        auto accounts = load_accounts(*db);
        if (!accounts) {
            std::fprintf(stderr, "baggrundssynk kunne ikke læse konti: %s\n", error_chain_text(accounts.error()).c_str());
            return;
        }
        for (const auto& a : *accounts) account_ids.push_back(a.id);
    }
    // Synchronising each account (begin_account_sync, perform_sync, the background-sync-completed
    // or -failed event, then start_focus_run) comes with the account synchronisation run, which is
    // not part of this build yet. Until then a cycle synchronises nothing and reports nothing.
    (void)account_ids;
}

void background_sync_loop(AppHandle app) {
    for (;;) {
        wait_interval(kBackgroundSyncInterval);
        try {
            background_sync_cycle(app);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "baggrundssynk stoppede ved en fejl: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "baggrundssynk stoppede ved en ukendt fejl\n");
        }
    }
}

}  // namespace lunaro
