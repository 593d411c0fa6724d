/*
 * Deletes local message rows whose messages are gone from the server, by UID range or singly, and
 * spares rows that message_ops still refers to. It also notes gone ids in the shared AppState and
 * builds the error shown for such a message. remember_gone_from_server has to run before the row
 * is removed, because it reads the attachment rows.
 */
#include "sync/server_removals.h"

#include <algorithm>

namespace lunaro {

// Both ends of the range count. With 10 to 14, `held` {12, 10} and local UIDs 10, 11 and 12, only
// 11 goes. An empty `held` removes every row of the range without a queued operation, so the list
// must be complete.
Result<size_t> remove_messages_gone_from_server(Db& db, int64_t mailbox_id, uint32_t from, uint32_t to,
                                                const std::vector<uint32_t>& held) {
    std::vector<uint32_t> listed = held;
    // binary_search needs sorted input; callers may pass any order.
    std::sort(listed.begin(), listed.end());
    auto tx = LUNARO_TRY(Transaction::begin(db));
    // Ids are collected first, so no row is deleted while the SELECT is still stepping through the
    // table.
    std::vector<int64_t> gone;
    {
        auto st = LUNARO_TRY(Stmt::prepare(
            db, "SELECT m.id, m.uid FROM messages m WHERE m.mailbox_id = ?1 AND m.uid BETWEEN ?2 AND ?3 AND NOT EXISTS "
                "(SELECT 1 FROM message_ops o WHERE o.message_id = m.id)"));
        LUNARO_TRY(st.bind_all(mailbox_id, from, to));
        while (LUNARO_TRY(st.step())) {
            const auto uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1)));
            if (!std::binary_search(listed.begin(), listed.end(), uid)) gone.push_back(LUNARO_TRY(st.get_i64(0)));
        }
    }
    if (!gone.empty()) {
        auto del = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM messages WHERE id = ?1"));
        for (int64_t id : gone) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            LUNARO_TRY(del.reset());
            LUNARO_TRY(del.bind_all(id));
            LUNARO_TRY(del.run());
        }
    }
    LUNARO_TRY(tx.commit());
    return gone.size();
}

Result<bool> remove_message_gone_from_server(Db& db, int64_t message_id) {
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "DELETE FROM messages WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = ?1)"));
    LUNARO_TRY(st.bind_all(message_id));
    LUNARO_TRY(st.run());
    // Zero when the id is unknown or an operation still waits.
    return db.changes() > 0;
}

Status remember_gone_from_server(AppState& state, Db& held, int64_t message_id) {
    auto st = LUNARO_TRY(Stmt::prepare(held, "SELECT id FROM attachments WHERE message_id = ?1"));
    LUNARO_TRY(st.bind(1, message_id));
    while (LUNARO_TRY(st.step())) state.gone_attachments.insert(LUNARO_TRY(st.get_i64(0)));
    // Reached only after the attachment lookup succeeded.
    state.gone_messages.insert(message_id);
    return {};
}

CommandError message_deleted_on_server_error() {
    CommandError e;
    e.detail = "beskeden er slettet på serveren";
    e.cls = ErrorClass::MailboxGone;
    e.action = "Beskeden er slettet på serveren, måske fra et andet program eller en anden enhed, og Lunaro har "
               "fjernet den her. Den kan ikke hentes igen.";
    return e;
}

}  // namespace lunaro
