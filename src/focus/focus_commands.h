// Bodies of the focus commands answered inside the dispatcher.
#pragma once

#include <cstdint>
#include <string>

#include "core/commands/core_commands.h"

namespace lunaro {

// The status as stored.
JsonResult focus_status_command(AppState& state);
// Requests a run (without waiting for it) and answers the status as it stood then; during a quota
// wait, the rate-limit error that no run starts before it ends.
JsonResult refresh_focus_command(const AppHandle& app);
// Deletes the device token, then switches focus off; cards, feedback and last_success stay.
JsonResult disable_focus_command(const AppHandle& app);
// The focus cards by effective state (deadline, answer, waiting, then fyi), priority, newest analysis.
JsonResult list_focus_items_command(AppState& state, bool include_fyi);

// Recent conversations that the focus filter leaves out as bulk mail, newest first.
JsonResult list_focus_filtered_command(AppState& state);
// Stores the user's correction of a card, queues it as feedback, then requests a focus run.
JsonResult correct_focus_item_command(const AppHandle& app, int64_t account_id, int64_t thread_id, const std::string& state);

}  // namespace lunaro
