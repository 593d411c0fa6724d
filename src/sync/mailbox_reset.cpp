/*
 * Deletes a folder's messages, then zeroes its UID columns; when the update fails, only a
 * transaction held by the caller can undo the deletion.
 */
#include "sync/mailbox_reset.h"

namespace lunaro {

Status reset_mailbox_cache(Db& db, int64_t mailbox_id) {
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM messages WHERE mailbox_id = ?1"));
        LUNARO_TRY(st.bind(1, mailbox_id));
        LUNARO_TRY(st.run());
    }
    auto st = LUNARO_TRY(Stmt::prepare(db, "UPDATE mailboxes SET last_uid = 0, history_uid = 0, history_done = 0 WHERE id = ?1"));
    LUNARO_TRY(st.bind(1, mailbox_id));
    return st.run();
}

}  // namespace lunaro
