// Start-up: the per-user folders and the setup hook that prepares data before any command runs.
#pragma once

#include <filesystem>
#include <functional>

#include "core/app_state.h"
#include "base/result.h"

namespace lunaro {

struct AppPaths {
    std::filesystem::path data_dir;   // holds lunaro.db
    std::filesystem::path cache_dir;  // holds the attachment cache folder
};

// The XDG folders of the application identifier: $XDG_DATA_HOME/<id> (default
// ~/.local/share/<id>) and $XDG_CACHE_HOME/<id> (default ~/.cache/<id>). A folder that cannot
// be found (neither the variable nor HOME is an absolute path) is left empty; setup_app then
// stops with the lookup's error.
AppPaths default_app_paths();

// The setup hook: moves legacy data into place, opens and migrates the database, moves legacy
// credential-store entries, tidies the attachment cache, registers AppState with `app`, starts
// the background synchronisation thread and asks for a first focus run. Runs once, before any
// command is handled. An error means start-up must stop; the host ends the process with it.
Status setup_app(const AppHandle& app, const AppPaths& paths);

// The two starts that end start-up, in this order and only once AppState is registered: the
// background synchronisation thread (a failure to start it ends the process), then the first
// focus run. Tests pass their own to see when and in which order they run.
struct StartupStarts {
    std::function<Status(const AppHandle&)> background_sync;
    std::function<void(const AppHandle&)> focus_run;
};
StartupStarts default_startup_starts();
Status setup_app(const AppHandle& app, const AppPaths& paths, const StartupStarts& starts);

// The work of a closing program: the planner's statistics are refreshed where this run's reads
// and writes made them stale, so that the next start plans with them.
void close_app(const AppHandle& app);

}  // namespace lunaro
