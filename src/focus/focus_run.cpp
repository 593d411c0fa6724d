#include "focus/focus_run.h"

#include "base/named_thread.h"

namespace lunaro {
namespace {

constexpr size_t kFocusThreadStack = 2 * 1024 * 1024;

// Clears the flag however the worker ends, also when it unwinds.
class FocusRunGuard {
public:
    explicit FocusRunGuard(AppHandle app) : app_(std::move(app)) {}
    FocusRunGuard(const FocusRunGuard&) = delete;
    FocusRunGuard& operator=(const FocusRunGuard&) = delete;
    ~FocusRunGuard() {
        if (armed_) finish_focus_run(app_);
    }
    void disarm() { armed_ = false; }

private:
    AppHandle app_;
    bool armed_ = true;
};

bool focus_enabled(AppState& state) {
    auto db = state.db.lock();
    auto st = Stmt::prepare(*db, "SELECT enabled FROM focus_settings WHERE id = 1");
    if (!st) return false;
    auto row = st->step();
    if (!row || !*row) return false;
    auto enabled = st->get_i64(0);
    return enabled && *enabled != 0;
}

void focus_worker(const AppHandle& app) {
    FocusRunGuard guard(app);
    // The classification run (candidates, the service request, storing the results and the
    // focus-updated / focus-failed events) is not part of this build yet, and no command can
    // switch focus on. A database that already has focus switched on therefore gets a run that
    // does nothing but end: the flag is cleared and no event claims an outcome.
    finish_focus_run(app);
    guard.disarm();
}

}  // namespace

void start_focus_run(const AppHandle& app) {
    try {
        AppState& state = app.state();
        if (!focus_enabled(state)) return;
        {
            auto running = state.focus_running.lock();
            if (*running) return;
            *running = true;
        }
        Status started = spawn_detached_thread("lunaro-focus", kFocusThreadStack, [app] { focus_worker(app); });
        if (!started) fatal_error("kunne ikke starte Fokus-analysen");
    } catch (...) {
        // A request never reports a failure to its caller.
    }
}

void finish_focus_run(const AppHandle& app) {
    auto running = app.state().focus_running.lock();
    *running = false;
}

}  // namespace lunaro
