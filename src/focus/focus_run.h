// Starting focus runs: at most one at a time, on a detached thread of its own.
#pragma once

#include "core/app_state.h"

namespace lunaro {

// Starts a run when focus is switched on and none is running; never waits and never fails.
// The caller must not hold AppState.db.
void start_focus_run(const AppHandle& app);

// Clears AppState.focus_running.
void finish_focus_run(const AppHandle& app);

}  // namespace lunaro
