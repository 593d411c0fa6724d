// The commands through which the page starts a synchronisation: sync_account and sync_mailbox.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error_model.h"
#include "sync/account_sync.h"

namespace lunaro {

// Takes the account's synchronisation mark (busy when it is taken, naming the run that holds it),
// runs perform_sync with progress events and releases the mark on every way out, also when the
// run throws; then tells its end (emit_sync_ended). A folder that account runs leave out, when
// the network fails, gets the advice to open it again.
CommandResult<SyncResult> run_guarded_sync(const AppHandle& app, int64_t account_id, std::optional<int64_t> mailbox_id,
                                           const SyncRunEnv& env = default_sync_run_env());

// Bodies of the two asynchronous commands; they run on a pool thread.
CommandResult<nlohmann::ordered_json> sync_account_command(const AppHandle& app, int64_t account_id);
CommandResult<nlohmann::ordered_json> sync_mailbox_command(const AppHandle& app, int64_t account_id, int64_t mailbox_id);

}  // namespace lunaro
