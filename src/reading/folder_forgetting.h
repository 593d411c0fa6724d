// Dropping the local copy of one folder and stopping its synchronisation; the server is not touched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/app_state.h"
#include "core/error_model.h"

namespace lunaro {

// Refuses the inbox and a folder whose account is being synchronised. Holds `syncing_accounts`
// across the reset, so no synchronisation of the account can start under it; the reset and the
// cleared UID state are one transaction.
CommandResult<std::nullptr_t> forget_mailbox(AppState& state, int64_t mailbox_id);

}  // namespace lunaro
