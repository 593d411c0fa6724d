// Focus runs: at most one at a time, on the detached thread "lunaro-focus"; the classification run
// itself, and how its end reaches the interface (focus-updated / focus-failed).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "core/sqlite.h"
#include "focus/focus_settings.h"

namespace lunaro {

inline constexpr int64_t FEEDBACK_BATCH = 50;

struct FeedbackRow {
    int64_t id = 0;
    std::string predicted_state;
    std::string corrected_state;
    std::string confidence;
    std::string model;
    int64_t created_at = 0;
};

// Starts a run when focus is switched on and none is running; never waits and never fails.
// The caller must not hold AppState.db.
void start_focus_run(const AppHandle& app);

// Clears AppState.focus_running.
void finish_focus_run(const AppHandle& app);

// The body of the run's thread: the run, the bookkeeping of a failure, the event.
void focus_worker(const AppHandle& app);

// One run from the token to the fresh status. `token_used` receives the device token the run
// read (none when it could not read one). Takes the database lock for single steps only.
Result<FocusStatus> run_focus_classification(const AppHandle& app, std::optional<std::string>* token_used = nullptr);

// Uploads the oldest queued corrections (at most FEEDBACK_BATCH) and deletes them once accepted.
Status flush_focus_feedback(const AppHandle& app, const std::string& token);
Result<FeedbackRow> read_feedback_row(const Stmt& st);

// The error's text, then ": " and each cause's text in chain order.
std::string focus_failure_text(const Error& error);

}  // namespace lunaro
