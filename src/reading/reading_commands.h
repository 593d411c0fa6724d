// Bodies of the reading commands: folders, lists, search, message view, read flags and the
// operation queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/commands/core_commands.h"

namespace lunaro {

JsonResult list_mailboxes_command(AppState& state, int64_t account_id);
// Marks the change for the server only when the flag really changes.
JsonResult set_seen_command(AppState& state, int64_t message_id, bool seen);
JsonResult forget_mailbox_command(AppState& state, int64_t mailbox_id);
JsonResult list_messages_command(AppState& state, int64_t mailbox_id, int64_t limit, int64_t offset);
JsonResult list_mailbox_messages_command(AppState& state, const std::vector<int64_t>& mailbox_ids, int64_t limit,
                                         int64_t offset, bool newest_first);
JsonResult list_threads_command(AppState& state, const std::vector<int64_t>& mailbox_ids, int64_t limit,
                                int64_t offset, bool newest_first);
JsonResult thread_messages_command(AppState& state, int64_t thread_id);
JsonResult search_messages_command(AppState& state, const std::vector<int64_t>& account_ids, const std::string& query,
                                   int64_t limit);
// The message, or null when no message has that id.
JsonResult get_message_command(AppState& state, int64_t id);

JsonResult move_messages_command(AppState& state, const std::vector<int64_t>& ids, int64_t target_mailbox_id);
JsonResult archive_messages_command(AppState& state, const std::vector<int64_t>& ids);
JsonResult delete_messages_command(AppState& state, const std::vector<int64_t>& ids);
JsonResult purge_messages_command(AppState& state, const std::vector<int64_t>& ids, bool confirmed);
JsonResult undo_ops_command(AppState& state, int64_t batch);
JsonResult failed_ops_command(AppState& state, int64_t account_id);


}  // namespace lunaro
