// The background thread that keeps every account current.
#pragma once

#include <chrono>
#include <functional>

#include "core/app_state.h"
#include "sync/account_sync.h"

namespace lunaro {

inline constexpr std::chrono::seconds kBackgroundSyncInterval{60};

// What the loop waits with, asks for focus runs with and runs accounts with; tests replace them
// so that no cycle waits for real.
struct BackgroundSyncEnv {
    // Waits at least the interval; false ends the loop (only tests answer false).
    std::function<bool(std::chrono::seconds)> wait;
    std::function<void(const AppHandle&)> request_focus_run;
    SyncRunEnv run;
};

// A monotonic wait that is never cut short, start_focus_run and the default run.
BackgroundSyncEnv default_background_sync_env();

// One cycle: every account in turn, busy ones skipped; after each run its end (account-sync-ended)
// and its event (background-sync-completed or background-sync-failed), then a focus run request.
void background_sync_cycle(const AppHandle& app, const BackgroundSyncEnv& env = default_background_sync_env());

// Waits, runs a cycle, and again, until `env.wait` answers false.
void run_background_sync(const AppHandle& app, const BackgroundSyncEnv& env);

// The body of the thread lunaro-bgsync, for the life of the process. Never returns.
[[noreturn]] void background_sync_loop(AppHandle app);

}  // namespace lunaro
