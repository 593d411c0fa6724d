// The local queue of moves and permanent deletions that the synchronisation carries out on the
// server; one row per message, the last choice wins, undoable by batch until it is replayed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "core/error_model.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"
#include "core/store/shared_sql.h"

namespace lunaro {

// "move" or "purge", as stored in message_ops.op.
const char* message_op_name(MessageOpKind k);

// The roles tried in order for an account's archive and trash folders.
inline constexpr std::array<std::string_view, 2> ARCHIVE_ROLES = {"archive", "all"};
inline constexpr std::array<std::string_view, 1> TRASH_ROLES = {"trash"};

struct OpResult {
    int64_t batch = 0;
    uint64_t queued = 0;
    std::vector<std::string> rejected;  // one Danish text per refusal, in processing order

    bool operator==(const OpResult&) const = default;
};
// Keys batch, queued, rejected in that order.
nlohmann::ordered_json to_json(const OpResult& r);

// The next batch number: one more than the larger of the largest present and the largest issued
// since start, so a number is never handed out twice in one run. The caller holds the lock.
Result<int64_t> next_op_batch(Db& db, AppState& state);

// Queues `kind` for each id in order in one transaction (rolled back on a store error). A
// target of another account is refused with a text; a message already in the target is skipped.
// With a target, that folder is marked sync_wanted. A message whose earlier operation is being
// replayed, or was sent, gets a revision above the one read for that replay or sent. The caller
// holds the lock.
Result<OpResult> enqueue_message_op(Db& db, const AppState& state, const std::vector<int64_t>& ids,
                                    MessageOpKind kind, const std::optional<MailboxRow>& target, int64_t batch);

// Moves each account's messages into its first folder of the first role that has one; several
// folders of one role: present first, then selectable, then the lowest id. Ids without a message
// are dropped; an account without such a folder gets one text. The caller holds the lock.
Result<OpResult> enqueue_by_role(Db& db, AppState& state, const std::vector<int64_t>& ids,
                                 const std::vector<std::string_view>& roles);

// The commands; each holds the database lock for its whole body.
CommandResult<OpResult> move_messages(AppState& state, const std::vector<int64_t>& ids, int64_t target_mailbox_id);
CommandResult<OpResult> archive_messages(AppState& state, const std::vector<int64_t>& ids);
CommandResult<OpResult> delete_messages(AppState& state, const std::vector<int64_t>& ids);
// Refused without touching the database unless the user confirmed.
CommandResult<OpResult> purge_messages(AppState& state, const std::vector<int64_t>& ids, bool confirmed);

// Withdraws every row still carrying the batch; answers how many. A batch of which a running
// synchronisation is replaying a message is left whole and answers 0: the server may be
// carrying it out.
Result<uint64_t> undo_ops(AppState& state, int64_t batch);
// "subject: last error" for each operation of the account given up after MAX_OP_ATTEMPTS, then
// for each one decided when its folder vanished from the server (given_up_ops, oldest first).
std::string format_failed_op(std::string_view subject, std::string_view last_error);
Result<std::vector<std::string>> failed_ops(AppState& state, int64_t account_id);

}  // namespace lunaro
