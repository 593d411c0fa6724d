/*
 * Records moves and purges as rows of message_ops, one per message, and lists those that failed
 * for good. A command takes the database lock, draws a batch number and writes its rows while
 * still holding it. Archiving and deleting first split the messages by account, because each
 * account has its own folder for a role. The batch number ties the rows of one action together for
 * undo, and the revision tells a newer choice for a message from an older one. AppState holds the
 * last number handed out and the revisions being replayed.
 */
#include "reading/op_queue.h"

#include <algorithm>
#include <map>

#include "core/store/shared_sql.h"
#include "sync/op_life.h"

namespace lunaro {

namespace {

CommandError plain_error(std::string detail, ErrorClass cls) {
    CommandError e;
    e.detail = std::move(detail);
    e.cls = cls;
    return e;
}

// The vector holds views and copies no text, so the list's characters must outlive it.
std::vector<std::string_view> roles_of(const auto& list) { return std::vector<std::string_view>(list.begin(), list.end()); }

}  // namespace

const char* message_op_name(MessageOpKind k) { return k == MessageOpKind::Move ? "move" : "purge"; }

nlohmann::ordered_json to_json(const OpResult& r) {
    nlohmann::ordered_json j;
    j["batch"] = r.batch;
    j["queued"] = r.queued;
    j["rejected"] = r.rejected;
    return j;
}

// The number is read, raised and stored in separate steps, so callers keep the database lock
// throughout; two at once could otherwise draw the same one. With batch 7 handed out and its rows
// gone, the table alone would give 1, but the result is 8.
Result<int64_t> next_op_batch(Db& db, AppState& state) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT COALESCE(MAX(batch), 0) + 1 FROM message_ops"));
    // An aggregate without GROUP BY yields exactly one row even on an empty table, so the step's
    // answer needs no check.
    LUNARO_TRY(st.step());
    const int64_t after_present = LUNARO_TRY(st.get_i64(0));
    // Once the replay has removed an action's rows, "one more than the largest present" would
    // hand its number to the next action, and undo on the earlier action's notice would then
    // withdraw the later one.
    const int64_t batch = std::max(after_present, state.last_op_batch.load() + 1);
    state.last_op_batch.store(batch);
    return batch;
}

// A move needs a target and a purge passes none. Messages that can't be queued are rejected one by
// one while the rest go on, but a database error returns before the commit.
Result<OpResult> enqueue_message_op(Db& db, const AppState& state, const std::vector<int64_t>& ids,
                                    MessageOpKind kind, const std::optional<MailboxRow>& target, int64_t batch) {
    OpResult out;
    out.batch = batch;
    auto tx = LUNARO_TRY(Transaction::begin(db));
    // What was sent stays apart from these newer choices (sync/op_life.h).
    LUNARO_TRY(keep_sent_choices(db, state, ids));
    // The revision must end above every earlier one for the message. With sent revision 3, no row
    // and no replay, a new row gets max(1, 3 + 1) = 4. If a replay holds 4 and the row is still
    // there, the next choice gets max(4 + 1, 5) = 5. Replacing a row also clears its attempts and
    // error, so a choice made after a failure starts with a full set of tries, and moves the row
    // to the new batch.
    auto upsert = LUNARO_TRY(Stmt::prepare(db,
                                           "INSERT INTO message_ops\n"
                                           "(message_id, op, target_mailbox_id, revision, batch)\n"
                                           "VALUES (?1, ?2, ?3, MAX(?5, COALESCE((SELECT s.revision FROM sent_ops s "
                                           "WHERE s.message_id = ?1), 0) + 1), ?4)\n"
                                           "ON CONFLICT(message_id) DO UPDATE SET\n"
                                           "op = ?2, target_mailbox_id = ?3, revision = MAX(revision + 1, ?5),\n"
                                           "batch = ?4, attempts = 0, last_error = ''"));
    auto lookup = LUNARO_TRY(Stmt::prepare(db, "SELECT account_id, mailbox_id FROM messages WHERE id = ?1"));
    for (int64_t id : ids) {
        LUNARO_TRY(lookup.reset());
        LUNARO_TRY(lookup.bind(1, id));
        if (!LUNARO_TRY(lookup.step())) {
            out.rejected.push_back("besked " + std::to_string(id) + " findes ikke længere");
            continue;
        }
        const int64_t account_id = LUNARO_TRY(lookup.get_i64(0));
        const int64_t mailbox_id = LUNARO_TRY(lookup.get_i64(1));
        if (target) {
            if (account_id != target->account_id) {
                out.rejected.push_back(target->name + " hører til en anden konto end beskeden");
                continue;
            }
            // A message already in the target counts as neither queued nor rejected, so the two
            // together can be fewer than the ids given.
            if (mailbox_id == target->id) continue;
        }
        LUNARO_TRY(upsert.reset());
        LUNARO_TRY(upsert.bind(1, id));
        LUNARO_TRY(upsert.bind(2, message_op_name(kind)));
        if (target) {
            LUNARO_TRY(upsert.bind(3, target->id));
        } else {
            LUNARO_TRY(upsert.bind_null(3));
        }
        LUNARO_TRY(upsert.bind(4, batch));
        // A new row starts above the revision a running replay read and the one sent: the replay's
        // outcome or an undo would otherwise take this newer choice for the earlier one.
        const auto replaying = state.ops_in_flight.find(id);
        LUNARO_TRY(upsert.bind(5, replaying == state.ops_in_flight.end() ? int64_t{1} : replaying->second + 1));
        LUNARO_TRY(upsert.run());
        ++out.queued;
    }
    // The folder's mark commits together with the queue rows, so neither is stored without the
    // other.
    if (target) {
        auto mark = LUNARO_TRY(Stmt::prepare(db, "UPDATE mailboxes SET sync_wanted = 1 WHERE id = ?1"));
        LUNARO_TRY(mark.bind(1, target->id));
        LUNARO_TRY(mark.run());
    }
    LUNARO_TRY(tx.commit());
    return out;
}

// One batch number covers the whole selection, even across accounts, so a single undo can address
// it. Each account's rows are committed in a transaction of their own.
Result<OpResult> enqueue_by_role(Db& db, AppState& state, const std::vector<int64_t>& ids,
                                 const std::vector<std::string_view>& roles) {
    OpResult out;
    out.batch = LUNARO_TRY(next_op_batch(db, state));

    std::map<int64_t, std::vector<int64_t>> by_account;  // ascending account id
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT account_id FROM messages WHERE id = ?1"));
        for (int64_t id : ids) {
            LUNARO_TRY(st.reset());
            LUNARO_TRY(st.bind(1, id));
            // A message that no longer exists has no account to find a folder in, so it is passed
            // over without a rejection.
            if (!LUNARO_TRY(st.step())) continue;
            by_account[LUNARO_TRY(st.get_i64(0))].push_back(id);
        }
    }

    // The order is a preference and filters nothing out. Of folder 4 (not present), 9 (present,
    // not selectable) and 12 (both), 12 comes first, then 9, then 4; the lowest id settles a tie.
    const std::string folder_sql = "SELECT " + std::string(kMailboxColumns) +
                                   " FROM mailboxes WHERE account_id = ?1 AND role = ?2\n"
                                   "ORDER BY present <> 0 DESC, selectable <> 0 DESC, id";
    for (const auto& [account_id, account_ids] : by_account) {
        std::optional<MailboxRow> target;
        // Roles are tried in the order given, and a later one is asked for only when the account
        // has no folder for those before it. Any error other than a missing row ends the whole
        // call.
        for (std::string_view role : roles) {
            auto row = query_mailbox_row(db, folder_sql, account_id, role);
            if (row.ok()) {
                target = std::move(row).value();
                break;
            }
            if (!is_no_row_error(row.error())) return std::move(row).error();
        }
        // The account gets one rejection however many messages it has, and the other accounts are
        // still handled.
        if (!target) {
            std::string text = "kontoen har ingen mappe til ";
            for (size_t i = 0; i < roles.size(); ++i) {
                if (i) text += " eller ";
                text += roles[i];
            }
            text += " — opret den på serveren først";
            out.rejected.push_back(std::move(text));
            continue;
        }
        auto done = LUNARO_TRY(enqueue_message_op(db, state, account_ids, MessageOpKind::Move, target, out.batch));
        out.queued += done.queued;
        for (auto& r : done.rejected) out.rejected.push_back(std::move(r));
    }
    return out;
}

// An unknown or unselectable folder refuses the whole call before a batch number is drawn, while a
// message of another account is only rejected by itself. The lock is held from the folder lookup
// to the commit, so both see the same folder.
CommandResult<OpResult> move_messages(AppState& state, const std::vector<int64_t>& ids, int64_t target_mailbox_id) {
    auto db = state.db.lock();
    auto target = load_mailbox(*db, target_mailbox_id);
    if (!target.ok()) return std::move(target).error();
    if (!*target) return plain_error("målmappen findes ikke", ErrorClass::Unknown);
    if (!(*target)->selectable)
        return plain_error((*target)->name + " er en mappeknude, der ikke kan indeholde post", ErrorClass::Unknown);
    auto batch = next_op_batch(*db, state);
    if (!batch.ok()) return std::move(batch).error();
    auto done = enqueue_message_op(*db, state, ids, MessageOpKind::Move, *target, *batch);
    if (!done.ok()) return std::move(done).error();
    return std::move(done).value();
}

CommandResult<OpResult> archive_messages(AppState& state, const std::vector<int64_t>& ids) {
    auto db = state.db.lock();
    auto done = enqueue_by_role(*db, state, ids, roles_of(ARCHIVE_ROLES));
    if (!done.ok()) return std::move(done).error();
    return std::move(done).value();
}

CommandResult<OpResult> delete_messages(AppState& state, const std::vector<int64_t>& ids) {
    auto db = state.db.lock();
    auto done = enqueue_by_role(*db, state, ids, roles_of(TRASH_ROLES));
    if (!done.ok()) return std::move(done).error();
    return std::move(done).value();
}

// The confirmation is checked before the lock is taken, so a refusal uses up no batch number.
// Without a target, the account and folder comparisons don't apply and no folder is marked for
// sync.
CommandResult<OpResult> purge_messages(AppState& state, const std::vector<int64_t>& ids, bool confirmed) {
    if (!confirmed)
        return plain_error("permanent sletning kræver, at brugeren har bekræftet den", ErrorClass::Local);
    auto db = state.db.lock();
    auto batch = next_op_batch(*db, state);
    if (!batch.ok()) return std::move(batch).error();
    auto done = enqueue_message_op(*db, state, ids, MessageOpKind::Purge, std::nullopt, *batch);
    if (!done.ok()) return std::move(done).error();
    return std::move(done).value();
}

// A message queued again since then carries the later batch number. If batch 5 held messages 1 and
// 2 and batch 6 took 2 again, only 1 is still queued under 5.
Result<uint64_t> undo_ops(AppState& state, int64_t batch) {
    auto db = state.db.lock();
    return withdraw_batch(*db, state, batch);
}

std::string format_failed_op(std::string_view subject, std::string_view last_error) {
    std::string out(subject);
    out += ": ";
    out += last_error;
    return out;
}

// Operations with tries left are not listed; a row counts as failed once its attempts reach
// MAX_OP_ATTEMPTS.
Result<std::vector<std::string>> failed_ops(AppState& state, int64_t account_id) {
    auto db = read_connection(state);
    // Both lists from one state: a message given up meanwhile is listed once.
    auto snapshot = LUNARO_TRY(Transaction::begin(*db));
    auto st = LUNARO_TRY(Stmt::prepare(*db,
                                       "SELECT m.subject, o.last_error\n"
                                       "FROM message_ops o JOIN messages m ON m.id = o.message_id\n"
                                       "WHERE m.account_id = ?1 AND o.attempts >= ?2"));
    LUNARO_TRY(st.bind_all(account_id, MAX_OP_ATTEMPTS));
    std::vector<std::string> out;
    while (LUNARO_TRY(st.step())) {
        const std::string subject = LUNARO_TRY(st.get_text(0));
        const std::string last_error = LUNARO_TRY(st.get_text(1));
        out.push_back(format_failed_op(subject, last_error));
    }
    // Then those whose message left the local copy with its folder: decided, never replayed.
    auto gone = LUNARO_TRY(Stmt::prepare(*db, "SELECT subject, last_error FROM given_up_ops WHERE account_id = ?1 ORDER BY id"));
    LUNARO_TRY(gone.bind(1, account_id));
    while (LUNARO_TRY(gone.step())) {
        const std::string subject = LUNARO_TRY(gone.get_text(0));
        const std::string last_error = LUNARO_TRY(gone.get_text(1));
        out.push_back(format_failed_op(subject, last_error));
    }
    return out;
}

}  // namespace lunaro
