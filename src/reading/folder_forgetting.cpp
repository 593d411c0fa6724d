/*
 * Empties the local copy of one folder and switches off its synchronisation. forget_mailbox()
 * reads the folder row under a short database lock, refuses what may not be dropped, and then does
 * the reset in one transaction. Queued changes are given up before the cache is reset, and the
 * folder's own row is updated last.
 */
#include "reading/folder_forgetting.h"

#include "core/store/accounts.h"
#include "sync/mailbox_server.h"
#include "sync/utf7.h"

namespace lunaro {

namespace {

CommandError refusal(const char* detail, ErrorClass cls) {
    CommandError e;
    e.detail = detail;
    e.cls = cls;
    return e;
}

}  // namespace

CommandResult<std::nullptr_t> forget_mailbox(AppState& state, int64_t mailbox_id) {
    Result<std::optional<MailboxRow>> loaded = [&] {
        auto db = state.db.lock();
        return load_mailbox(*db, mailbox_id);
    }();
    if (!loaded.ok()) return std::move(loaded).error();
    if (!*loaded) return refusal("mappen findes ikke", ErrorClass::Local);
    // Refers into `loaded`, which therefore has to live until the name has been used in the
    // messages below.
    const MailboxRow& folder = **loaded;
    if (folder.role == "inbox") return refusal("indbakken kan ikke fravælges — den hentes altid", ErrorClass::Local);

    // Taken while the database lock is free, and held to the end of the function. The order is
    // this lock first and the database second; taking them the other way round elsewhere could
    // deadlock.
    auto syncing = state.syncing_accounts.lock();
    if (syncing->count(folder.account_id))
        return refusal("kontoen synkroniseres lige nu; prøv igen om et øjeblik", ErrorClass::Busy);
    Status done = [&]() -> Status {
        auto db = state.db.lock();
        // One transaction, so that a failure leaves no half-reset folder.
        auto tx = LUNARO_TRY(Transaction::begin(*db));
        // What was still to reach the server goes with the local copy: the user is told so.
        const std::string lead = "mappen " + decode_modified_utf7(folder.name) + " blev fravalgt, så ";
        LUNARO_TRY(give_up_changes_dropped_with_folder(*db, mailbox_id, lead + "handlingen blev ikke udført", lead));
        LUNARO_TRY(reset_mailbox_cache(*db, mailbox_id));
        auto st = LUNARO_TRY(Stmt::prepare(*db,
                                           "UPDATE mailboxes SET uidvalidity = NULL, sync_wanted = 0, remote_total = 0\n"
                                           "WHERE id = ?1"));
        LUNARO_TRY(st.bind(1, mailbox_id));
        LUNARO_TRY(st.run());
        return tx.commit();
    }();
    if (!done.ok()) return std::move(done).error();
    return nullptr;
}

}  // namespace lunaro
