// One synchronisation run of an account: every due folder, or one given folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error_model.h"
#include "core/login_credential.h"
#include "core/store/accounts.h"

namespace lunaro {

// The outcome of a synchronisation of one folder, or of a run summed over its folders.
struct SyncResult {
    uint32_t fetched = 0;
    uint32_t stored = 0;
    std::vector<std::string> new_subjects;
    bool resynced = false;
    uint32_t mailboxes = 0;
    uint32_t html_backfilled = 0;
    uint64_t elapsed_ms = 0;
    uint64_t bytes_header = 0;
    uint64_t bytes_body = 0;
    uint64_t ms_structural = 0;
    uint64_t ms_body = 0;
    uint32_t fetches_structural = 0;
    uint32_t fetches_body = 0;
    uint32_t connections = 0;

    bool operator==(const SyncResult&) const = default;
};

// The fourteen keys in their fixed order.
nlohmann::ordered_json to_json(const SyncResult& r);

// Adds a folder's result to a run's totals: counts and sizes summed, subjects appended,
// `resynced` or-ed, `connections` the largest, `mailboxes` one per folder; `elapsed_ms` is the
// run's own and is not touched.
void add_folder_result(SyncResult& run, const SyncResult& folder);

// Whether every account run, the background's included, synchronises the folder; true also
// when the database cannot say.
bool folder_is_due(Db& db, int64_t mailbox_id);

// Whole milliseconds of a duration, truncated; 0 for a clock that went backwards.
uint64_t whole_milliseconds(std::chrono::steady_clock::duration d);

class RunSession;

// Synchronises one folder on the run's session with at most `parallelism` fetch connections.
using FolderSyncFn = std::function<CommandResult<SyncResult>(const AppHandle& app, const AccountInfo& account,
                                                             const LoginCredential& credential,
                                                             const MailboxRow& mailbox, bool emit_progress,
                                                             unsigned parallelism, RunSession& session)>;

// What a run reads time from, pauses with and synchronises folders with; tests replace them so
// that nothing waits for real.
class SessionPool;

struct SyncRunEnv {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::seconds)> pause;
    FolderSyncFn sync_folder;
    SessionPool* sessions = nullptr;  // the fetch workers' kept sessions (none: each their own)
};

// The monotonic clock, a real sleep, sync_one_mailbox and the shared session pool.
SyncRunEnv default_sync_run_env();

// Tells every page that a run holding the account's mark has ended and released it
// (`account-sync-ended`: account_id, run, whole, then summary or error), whoever started it: a page
// told busy waits for the end of the run it was told of. `whole`: a run of every due folder, not of
// one folder.
void emit_sync_ended(const AppHandle& app, int64_t account_id, uint64_t run, bool whole,
                     const CommandResult<SyncResult>& outcome);

// Synchronises the account: without `mailbox_id` every folder that is due (after a refresh of the
// folder list), with it that one folder of the account. One session, logged in once, serves the
// folder list and every folder in turn (a folder whose commands failed on it hands the rest a new
// one); the fetch workers' sessions are kept between runs. The caller holds the account's
// synchronisation mark. Blocks on the network and sleeps between retries: never call it on the
// event-loop thread.
CommandResult<SyncResult> perform_sync(const AppHandle& app, int64_t account_id, std::optional<int64_t> mailbox_id,
                                       bool emit_progress, const SyncRunEnv& env = default_sync_run_env());

}  // namespace lunaro
