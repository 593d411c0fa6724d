// Bodies of the folder-list and read-flag commands.
#pragma once

#include <cstdint>

#include "core/app_state.h"
#include "core/commands/core_commands.h"

namespace lunaro {

JsonResult list_mailboxes_command(AppState& state, int64_t account_id);
// Marks the change for the server only when the flag really changes.
JsonResult set_seen_command(AppState& state, int64_t message_id, bool seen);

}  // namespace lunaro
