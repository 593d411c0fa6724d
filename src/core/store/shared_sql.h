// Statement pieces and limits shared by the lists, the operation queue and the synchronisation.
#pragma once

#include <cstdint>
#include <string_view>

namespace lunaro {

// Hides a message that has a queued operation, and one flagged \Deleted on the server (moved
// or purged where the server could not expunge it: it is leaving); needs the alias `m`.
inline constexpr std::string_view NOT_QUEUED_SQL =
    "m.server_deleted = 0 AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id)";
// The part of that rule that is not the queue, for counts that subtract the queued rows.
inline constexpr std::string_view KEPT_ON_SERVER_SQL = "m.server_deleted = 0";
static_assert(NOT_QUEUED_SQL.starts_with(KEPT_ON_SERVER_SQL) &&
                  NOT_QUEUED_SQL.substr(KEPT_ON_SERVER_SQL.size()) ==
                      " AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id)",
              "the folder counts subtract the queued rows from the rows the server keeps");

// The display order of an account's folders: by role, then by the stored name in byte order.
inline constexpr std::string_view MAILBOX_ROLE_ORDER_SQL =
    "CASE role\n"
    "WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2\n"
    "WHEN 'archive' THEN 3 WHEN 'junk' THEN 4 WHEN 'trash' THEN 5\n"
    "WHEN 'all' THEN 6 ELSE 7 END, name";

// Failed replays after which a queued operation is given up (still hiding its message).
inline constexpr int64_t MAX_OP_ATTEMPTS = 5;
// The `last_error` of a queued operation whose command went to the server but whose answer never
// came, as the user may read it. What was sent is recorded apart (sync/op_life.h); rows of an
// earlier version carry only this text.
inline constexpr std::string_view OP_SENT_WITHOUT_ANSWER = "sendt til serveren, men svaret kom aldrig";

// What a queued operation does on the server: a move to its target folder, or removal.
enum class MessageOpKind { Move, Purge };

}  // namespace lunaro
