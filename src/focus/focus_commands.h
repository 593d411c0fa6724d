// Bodies of the focus commands answered inside the dispatcher.
#pragma once

#include <cstdint>
#include <string>

#include "core/commands/core_commands.h"

namespace lunaro {

// Recent conversations that the focus filter leaves out as bulk mail, newest first.
JsonResult list_focus_filtered_command(AppState& state);
// Stores the user's correction of a card, queues it as feedback, then requests a focus run.
JsonResult correct_focus_item_command(const AppHandle& app, int64_t account_id, int64_t thread_id, const std::string& state);

}  // namespace lunaro
