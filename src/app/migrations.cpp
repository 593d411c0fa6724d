/*
 * Brings an opened database up to date by fixed steps on one connection, then hands it to the
 * numbered steps, whose progress is silenced when no message is stored.
 */
#include "app/migrations.h"

#include "core/store/migrations.h"
#include "sync/threading.h"

namespace lunaro {

Status run_database_migrations(Db& db) {
    LUNARO_TRY(ensure_columns(db));
    LUNARO_TRY(insert_legacy_inbox_rows(db));
    if (!LUNARO_TRY(has_column(db, "messages", "mailbox_id"))) LUNARO_TRY(rebuild_messages_for_mailboxes(db));
    LUNARO_TRY(ensure_columns(db));
    LUNARO_TRY(refresh_update_trigger(db));
    LUNARO_TRY(drop_draft_server_columns(db));
    LUNARO_TRY(create_message_indexes(db));
    LUNARO_TRY(backfill_threads(db));
    LUNARO_TRY(fill_smtp_hosts(db));
    // Progress is news only where there is mail to index; a new store says nothing.
    auto any = LUNARO_TRY(Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM messages)"));
    const bool holds_mail = LUNARO_TRY(any.step()) && LUNARO_TRY(any.get_i64(0)) != 0;
    // Lets go of the query before the steps run: in SQLite a SELECT still open can make a DROP
    // TABLE fail as locked.
    any = Stmt();
    if (holds_mail) return run_numbered_steps(db, numbered_steps());
    return run_numbered_steps(db, numbered_steps(), [](const std::string&) {});
}

}  // namespace lunaro
