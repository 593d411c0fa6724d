// Messages that left a folder on the server leave the local copy too: their rows go, and with
// them (through the schema) their attachment rows, attachment-cache rows and search entries. A
// message whose queued operation still waits stays: that operation's outcome decides.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/error_model.h"
#include "core/sqlite.h"

namespace lunaro {

// Removes the folder's rows with a UID from `from` to `to` that `held` (the server's UIDs of that
// range) does not list, except those with a queued operation; answers how many went. One
// transaction; the caller holds the database lock.
Result<size_t> remove_messages_gone_from_server(Db& db, int64_t mailbox_id, uint32_t from, uint32_t to,
                                                const std::vector<uint32_t>& held);

// Removes one message the server no longer has, unless a queued operation of its waits; answers
// whether the row went. The caller holds the database lock.
Result<bool> remove_message_gone_from_server(Db& db, int64_t message_id);

// Notes the message and its attachments as gone from the server for this run, before its row
// is removed. The caller holds the database lock (`held`).
Status remember_gone_from_server(AppState& state, Db& held, int64_t message_id);

// The answer for a message the server no longer has: class mailbox_gone, advice that says so.
CommandError message_deleted_on_server_error();

}  // namespace lunaro
