// Bodies of the core, account, folder and read-flag commands answered inside the dispatcher,
// and the diagnostics commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error_model.h"

namespace lunaro {

using JsonResult = CommandResult<nlohmann::ordered_json>;

// {messages, db_bytes}: every stored message of the accounts (queued ones too), and the size of
// the database file after a checkpoint (0 when it cannot be measured).
JsonResult stats_command(AppState& state, const std::vector<int64_t>& account_ids);
JsonResult list_accounts_command(AppState& state);
JsonResult list_mailboxes_command(AppState& state, int64_t account_id);
// Marks the change for the server only when the flag really changes.
JsonResult set_seen_command(AppState& state, int64_t message_id, bool seen);

// The build's version, "major.minor.patch".
std::string app_version_text();
// Builds the report under the database lock, then writes it to `path` without the lock.
JsonResult save_diagnostics_command(AppState& state, const std::string& path);

}  // namespace lunaro
