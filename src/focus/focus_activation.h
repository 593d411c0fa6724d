// Turning focus on: an invitation code exchanged at the service for the device token.
#pragma once

#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "core/commands/core_commands.h"

namespace lunaro {

// The blocking work: the trimmed code sent, the token stored verbatim, focus switched on.
// Holds the database lock only for the switch.
Status run_focus_activation(const AppHandle& app, const std::string& invite_code, const std::string& client_version);

// The command: the activation, then a run requested and the status answered.
JsonResult activate_focus_command(const AppHandle& app, const std::string& invite_code);

}  // namespace lunaro
