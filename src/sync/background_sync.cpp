/*
 * Waits out an interval, synchronises the stored accounts one after another, and repeats. Each
 * account is marked, run through perform_sync, unmarked and then reported, in that order. Errors
 * and exceptions from a run are turned into that account's result, so the next account still gets
 * its turn. Waiting, focus runs and the synchronisation itself are reached through the environment
 * passed in.
 */
#include "sync/background_sync.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/store/accounts.h"
#include "focus/focus_run.h"

namespace lunaro {
namespace {

// Sleeps at least `interval` on the monotonic clock; signals do not shorten the wait.
bool wait_interval(std::chrono::seconds interval) {
    // An absolute deadline: a sleep interrupted by a signal resumes towards the same moment, where
    // a relative one would start over.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(interval.count());
    // clock_nanosleep returns its error number directly and does not set errno, so the result
    // itself is compared.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    return true;
}

std::string diagnostic_text(const Error& e) {
    std::string text = e.text;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->text;
    return text;
}

void emit_outcome(const AppHandle& app, int64_t account_id, const CommandResult<SyncResult>& r) {
    nlohmann::ordered_json payload;
    payload["account_id"] = account_id;
    try {
        if (r.ok()) {
            payload["summary"] = to_json(r.value());
            app.emit("background-sync-completed", payload);
        } else {
            payload["error"] = serialize_command_error(r.error());
            app.emit("background-sync-failed", payload);
        }
    } catch (...) {
        // A failed emission changes nothing for the cycle.
    }
}

bool account_exists(const AppHandle& app, int64_t id) {
    auto db = app.state().db.lock();
    auto account = load_account(*db, id);
    return !account || account->has_value();  // a failed read is no proof of removal
}

}  // namespace

BackgroundSyncEnv default_background_sync_env() {
    BackgroundSyncEnv env;
    env.wait = wait_interval;
    env.request_focus_run = start_focus_run;
    env.run = default_sync_run_env();
    return env;
}

void background_sync_cycle(const AppHandle& app, const BackgroundSyncEnv& env) {
    // The ids are copied out so that the database lock is free during the runs, which take it
    // themselves.
    std::vector<int64_t> account_ids;
    {
        auto db = app.state().db.lock();
        auto accounts = load_accounts(*db);
        if (!accounts) {
            std::fprintf(stderr, "baggrundssynk kunne ikke læse konti: %s\n", diagnostic_text(accounts.error()).c_str());
            return;
        }
        for (const auto& a : *accounts) account_ids.push_back(a.id);
    }
    for (int64_t id : account_ids) {
        auto guard = begin_account_sync(app, id);
        if (!guard) continue;  // a command is synchronising it; the next cycle tries again
        // A placeholder, replaced on each path through the try below.
        CommandResult<SyncResult> r = CommandError{};
        try {
            r = perform_sync(app, id, std::nullopt, false, env.run);
        } catch (const std::exception& e) {
            r = CommandError{std::string("synkroniseringen brød sammen: ") + e.what(), false, ErrorClass::Local, {}};
        } catch (...) {
            r = CommandError{"synkroniseringen brød sammen: ukendt fejl", false, ErrorClass::Local, {}};
        }
        // Taken while the guard still holds the mark, for use in the event after the release.
        const uint64_t run = guard->run();
        // Released before the event goes out, so a page that answers it by starting a run does not
        // find the account still marked by this one.
        guard->release();
        emit_sync_ended(app, id, run, true, r);
        // An account removed while it was being synchronised fails on its vanished rows: that
        // is no failure to report.
        if (!r.ok() && !account_exists(app, id)) continue;
        emit_outcome(app, id, r);
        // Asked for after a failed run too, as long as the account was not found to be removed.
        env.request_focus_run(app);
    }
}

// The wait comes first, so the first cycle starts one interval after the call. It also starts anew
// after each cycle: one that takes 20 s puts 80 s between two starts. An exception that escapes a
// cycle costs the rest of that cycle, not the loop.
void run_background_sync(const AppHandle& app, const BackgroundSyncEnv& env) {
    while (env.wait(kBackgroundSyncInterval)) {
        try {
            background_sync_cycle(app, env);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "baggrundssynk stoppede ved en fejl: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "baggrundssynk stoppede ved en ukendt fejl\n");
        }
    }
}

// Takes its own copy of the handle, since it outlives the caller's scope. The abort keeps the
// [[noreturn]] promise, as returning from such a function is undefined behaviour.
void background_sync_loop(AppHandle app) {
    run_background_sync(app, default_background_sync_env());
    // The real wait never answers false.
    std::abort();
}

}  // namespace lunaro
