// The background thread that keeps every account current.
#pragma once

#include <chrono>

#include "core/app_state.h"

namespace lunaro {

inline constexpr std::chrono::seconds kBackgroundSyncInterval{60};

// The body of the thread lunaro-bgsync: waits, then runs a cycle over all accounts, and again,
// for the life of the process. Never returns.
[[noreturn]] void background_sync_loop(AppHandle app);

// One cycle over the accounts (the loop's body after each wait).
void background_sync_cycle(const AppHandle& app);

}  // namespace lunaro
